#include "common/memory.hpp"

#include <sys/sysinfo.h>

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

}  // namespace common
