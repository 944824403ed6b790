#pragma once
// Helpers of the pelm suites: the shared fixture folder, temporary directories, the reference tool
// (bsdtar) and a small XAR writer for archives that real writers would not produce.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/archive.hpp"

namespace xartest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ../shared/fixtures/pkg, or none when the shared folder is not beside the project.
std::optional<fs::path> pkg_fixtures();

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

bool have_tool(const std::string& tool);
// Runs argv (argv[0] looked up on PATH); stdout is captured into `out` when given. Returns the exit
// status, or -1 when the program could not run.
int run_tool(const std::vector<std::string>& argv, std::string* out = nullptr, const fs::path& cwd = {});

Bytes read_whole_file(const fs::path& path);
void write_whole_file(const fs::path& path, std::string_view bytes);
Bytes to_bytes(std::string_view text);

// A XAR file around a literal table-of-contents document and heap.
struct XarLayout {
    std::string toc;
    std::string heap;
    std::uint16_t header_size = 28;
    std::optional<std::uint64_t> toc_length_uncompressed;  // default: the document's length
    std::uint32_t checksum_alg = 0;
    std::string extra_header;  // bytes 28.. (padded with zeros to header_size)
};
Bytes make_xar(const XarLayout& layout);

// "<xar><toc>...</toc></xar>".
std::string toc_document(std::string_view files);
// One <file> element with a <data> block for `stored` bytes at heap offset `offset`.
std::string file_element(std::string_view name, std::string_view type, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t size, std::string_view encoding = "application/octet-stream",
                         std::string_view children = {});
std::string dir_element(std::string_view name, std::string_view children = {});

// Builds archives entry by entry: each added file's stored bytes go to the heap.
class XarBuilder {
public:
    // Adds a file stored with `encoding`; `stored` are the heap bytes, `size` the declared decoded size
    // (default: the stored length).
    std::string file(std::string_view name, std::string_view stored, std::string_view encoding = "application/octet-stream",
                     std::optional<std::uint64_t> size = std::nullopt, std::string_view type = "file");
    Bytes build(std::string_view files) const;
    std::string heap;
};

pelm::XarArchive open_archive(const Bytes& bytes);
pelm::Result<pelm::XarArchive> try_open(const Bytes& bytes);

std::string zlib_compress(std::string_view data);
std::string gzip_compress(std::string_view data);

}  // namespace xartest
