#pragma once
// The counters every extraction returns (XAR archives, cpio payloads, filesystem subtrees), so that all
// three report in the same form.

#include <cstdint>

namespace common {

struct ExtractStats {
    std::uint64_t files = 0;             // regular files written
    std::uint64_t dirs = 0;              // directory entries created, or counted where the format says so
    std::uint64_t symlinks_skipped = 0;  // symbolic links met and deliberately not created
    std::uint64_t bytes = 0;             // bytes written into files, summed over all files

    friend bool operator==(const ExtractStats&, const ExtractStats&) = default;
};

}  // namespace common
