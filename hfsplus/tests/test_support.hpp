#pragma once
// What the HFS+ suites add to the shared helpers: opening a volume held in memory, the names of a
// listing, and reading 7-Zip's listing of a volume.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hfsplus/volume.hpp"
#include "morv_testing/support.hpp"

namespace hfstest {

using namespace morvtest;

// The volume in `image`; throws when it does not open, so that a test stops at once.
hfsplus::HfsVolume open_image(std::vector<std::uint8_t> image);
// The entries' names, in the listing's order.
std::vector<std::string> names_of(const std::vector<hfsplus::DirEntry>& entries);

// One entry of `7zz l -slt`: the path below the volume's own folder, its kind and its size.
struct SevenZipEntry {
    std::string path;  // without the leading volume folder, e.g. "dirA/big.bin"
    bool folder = false;
    std::uint64_t size = 0;
    std::string mode;
};
std::vector<SevenZipEntry> parse_7z_slt(const std::string& text);

}  // namespace hfstest
