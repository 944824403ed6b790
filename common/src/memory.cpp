#include "common/memory.hpp"

#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>

#include "common/checked.hpp"

namespace common {

bool fits_in_memory(std::uint64_t size) {
    // Every machine this runs on has far more than this; asking the kernel would cost a system call for
    // each small object read.
    constexpr std::uint64_t kAlwaysFits = std::uint64_t{64} << 20;
    if (size <= kAlwaysFits) return true;
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return true;  // no figure to compare with: let the allocator decide
    const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    const std::uint64_t total =
        checked_mul<std::uint64_t>(std::uint64_t{info.totalram} + info.totalswap, unit).value_or(UINT64_MAX);
    return size <= total;
}

void populate_for_write(std::span<std::uint8_t> range) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(range.data());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + range.size()) & ~(page - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

}  // namespace common
