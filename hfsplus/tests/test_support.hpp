#pragma once
// What the HFS+ suites add to the shared helpers: reading 7-Zip's listing of a volume.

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

}  // namespace hfstest
