#pragma once
// Helpers shared by the suites: the shared fixture folder, MD5 through the system's md5sum, and the
// bodyfiles that fsapfsinfo wrote for the fixture images.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_source.hpp"

namespace apfstest {

namespace fs = std::filesystem;

// <fixtures>/apfs (MORV_FIXTURES_DIR), or none when it is absent.
std::optional<fs::path> apfs_fixtures();

// Lower-case hex MD5 of `bytes` from md5sum, or none when md5sum cannot be run.
std::optional<std::string> md5_hex(const std::vector<std::uint8_t>& bytes);

// One line of a bodyfile written by `fsapfsinfo -B` (MD5|name|inode|mode|uid|gid|size|atime|mtime|ctime|crtime).
struct BodyLine {
    std::string md5;
    std::string path;         // below the volume, "/" for the root; a symlink's " -> target" removed
    std::string link_target;  // empty unless a symlink
    std::uint64_t id = 0;
    std::uint32_t mode = 0;  // type and permission bits, from the ls-style text
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t crtime_ns = 0;
};
std::vector<BodyLine> parse_bodyfile(const fs::path& path);

std::unique_ptr<common::ByteSource> memory_source(std::vector<std::uint8_t> bytes);
std::vector<std::uint8_t> read_whole_file(const fs::path& path);

}  // namespace apfstest
