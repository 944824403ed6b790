#pragma once
// What the pelm suites add to the shared helpers: a small XAR writer for archives that real writers would
// not produce, and zlib and gzip streams made without the code under test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv_testing/support.hpp"
#include "pelm/archive.hpp"

namespace xartest {

using namespace morvtest;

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
    std::string file(std::string_view name, std::string_view stored,
                     std::string_view encoding = "application/octet-stream",
                     std::optional<std::uint64_t> size = std::nullopt, std::string_view type = "file");
    // Adds `data` as a zlib stream (the form xar and libarchive write under every zlib or gzip label),
    // declaring its decoded size.
    std::string packed(std::string_view name, std::string_view data, std::string_view encoding = "application/zlib");
    Bytes build(std::string_view files) const;
    std::string heap;
};

pelm::XarArchive open_archive(const Bytes& bytes);
pelm::Result<pelm::XarArchive> try_open(const Bytes& bytes);

std::string zlib_compress(std::string_view data);
std::string gzip_compress(std::string_view data);

}  // namespace xartest
