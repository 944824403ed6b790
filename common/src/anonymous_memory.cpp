/*
 * Provides private, zero-filled read-write memory taken straight from mmap, and unmaps it when its
 * owner is destroyed.
 */
#include "common/anonymous_memory.hpp"

#include <sys/mman.h>

namespace common {

std::optional<AnonymousMemory> AnonymousMemory::allocate(std::size_t size) {
    AnonymousMemory m;
    // A zero size returns an empty object without calling mmap, which rejects zero lengths.
    if (size == 0) return m;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::nullopt;
    m.data_ = static_cast<std::uint8_t*>(p);
    m.size_ = size;
    return m;
}

AnonymousMemory::~AnonymousMemory() {
    if (data_) ::munmap(data_, size_);
}

}  // namespace common
