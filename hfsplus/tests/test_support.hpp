#pragma once
// Helpers shared by the suites: the shared fixture folder, temporary directories, running the reference
// tools (7zz, xorriso, gunzip) and reading their output.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_source.hpp"

namespace hfstest {

namespace fs = std::filesystem;

// ../shared/fixtures/hfsplus, or none when the shared folder is not beside the project.
std::optional<fs::path> hfsplus_fixtures();
std::optional<fs::path> shared_data();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// True when `tool` is an executable on PATH.
bool have_tool(const std::string& tool);
// Runs argv[0] (looked up on PATH) with stdout sent to `stdout_path` (or /dev/null) and stderr to
// /dev/null; returns the exit status, or -1 when it could not run.
int run_tool(const std::vector<std::string>& argv, const std::optional<fs::path>& stdout_path = std::nullopt);

std::vector<std::uint8_t> read_whole_file(const fs::path& path);
void write_whole_file(const fs::path& path, const std::vector<std::uint8_t>& bytes);
std::string read_text_file(const fs::path& path);

// The bytes of a fixture, decompressed with gunzip when its name ends in ".gz".
std::optional<std::vector<std::uint8_t>> load_image(const fs::path& path);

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
