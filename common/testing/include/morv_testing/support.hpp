#pragma once
// What every GoogleTest suite needs around the code under test: the fixture folder (tests/data), scratch
// directories, the reference tools (7zz, bsdtar, GNU cpio, xorriso, gunzip) run as independent readers,
// and whole-file reads and writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvtest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// <fixtures>/<sub> (MORV_FIXTURES_DIR, tests/data), whether or not it is there (see REQUIRE_FIXTURE).
fs::path fixtures_path(std::string_view sub = {});
// <fixtures>/<sub> when it is a folder, else none.
std::optional<fs::path> fixtures_dir(std::string_view sub);
// The reference tables (MORV_DATA_DIR, tests/data/tables), or none when absent.
std::optional<fs::path> data_dir();

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it, even the read-only folders
// that extraction tests leave behind.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str(std::string_view sub = {}) const;

private:
    fs::path path_;
};

// True when `tool` is an executable on PATH.
bool have_tool(const std::string& tool);

// Runs argv[0] (looked up on PATH) with no input and stderr thrown away; stdout goes to `stdout_path`.
// Returns the exit status, or -1 when the program could not run or died of a signal.
int run_tool(const std::vector<std::string>& argv, const fs::path& stdout_path);
// The same with stdout captured into `out` when given, thrown away otherwise.
int run_tool(const std::vector<std::string>& argv, std::string* out = nullptr);

struct CommandResult {
    int status = -1;
    std::string out;
};
// Runs a /bin/sh command line (for redirections and environment prefixes such as TZ=UTC) the way
// run_tool runs a program, capturing its stdout.
CommandResult run_shell(const std::string& command);
// `s` as one single-quoted shell word.
std::string shell_quote(std::string_view s);

// The whole file; empty when it cannot be read, so that a missing output shows as a mismatch.
Bytes read_whole_file(const fs::path& path);
std::string read_text_file(const fs::path& path);
void write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes);
void write_whole_file(const fs::path& path, std::string_view bytes);

Bytes bytes_of(std::string_view text);
std::string text_of(std::span<const std::uint8_t> bytes);

// The Apple_HFS partition of an ISO written by `xorriso -as mkisofs -hfsplus` (Apple Partition Map in
// 512-byte entries from block 1).
std::optional<Bytes> cut_apple_hfs_partition(const Bytes& iso);

// The bytes of a fixture image, decompressed with gunzip when its name ends in ".gz"; none when that
// cannot be done here.
std::optional<Bytes> load_image(const fs::path& path);

}  // namespace morvtest

// Skips the test when a fixture file is absent.
#define REQUIRE_FIXTURE(path)                                                                    \
    do {                                                                                         \
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture not available: " << (path); \
    } while (0)

#define REQUIRE_TOOL(name)                                                                            \
    do {                                                                                              \
        if (!::morvtest::have_tool(name)) GTEST_SKIP() << "reference tool not installed: " << (name); \
    } while (0)
