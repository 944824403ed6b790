#pragma once
// Whether a buffer may be allocated for a result that is held in memory whole.

#include <cstdint>

namespace common {

// True when `size` bytes may be allocated: at most the physical memory plus swap. Past that an allocation
// can only succeed by overcommitting and would fail while being filled.
bool fits_in_memory(std::uint64_t size);

}  // namespace common
