#pragma once
// Whether a buffer may be allocated for a result that is held in memory whole, and filling one fast.

#include <cstdint>
#include <span>

namespace common {

// True when `size` bytes may be allocated: at most the physical memory plus swap. Past that an allocation
// can only succeed by overcommitting and would fail while being filled.
bool fits_in_memory(std::uint64_t size);

// Asks the kernel to give `range` its pages now, ahead of a read that writes all of it. A result buffer
// just allocated has none yet, and a read into it would fault them in one at a time in the middle of the
// copy: populating first does the same allocation in one call (a 192 MiB read from the page cache: 0.104
// s, then 0.088 s). Only a hint, and only for the pages wholly inside `range`; a kernel without
// MADV_POPULATE_WRITE (before 5.14) refuses it and the read faults as before.
void populate_for_write(std::span<std::uint8_t> range);

}  // namespace common
