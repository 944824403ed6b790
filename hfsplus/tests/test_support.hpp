#pragma once
// What the HFS+ suites add to the shared helpers: reading 7-Zip's listing of a volume and cutting the
// HFS+ partition out of an ISO written by xorriso.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morv_testing/support.hpp"

namespace hfstest {

using namespace morvtest;

// One entry of `7zz l -slt`: the path below the volume's own folder, its kind and its size.
struct SevenZipEntry {
    std::string path;  // without the leading volume folder, e.g. "dirA/big.bin"
    bool folder = false;
    std::uint64_t size = 0;
    std::string mode;
};
std::vector<SevenZipEntry> parse_7z_slt(const std::string& text);

// The Apple_HFS partition of an ISO written by `xorriso -as mkisofs -hfsplus` (Apple Partition Map in
// 512-byte entries from block 1).
std::optional<std::vector<std::uint8_t>> cut_apple_hfs_partition(const std::vector<std::uint8_t>& iso);

}  // namespace hfstest
