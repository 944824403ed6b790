#include "test_support.hpp"

#include <zlib.h>

#include <stdexcept>

#include <fmt/format.h>

#include "common/byte_source.hpp"
#include "common/endian.hpp"

namespace xartest {

std::string zlib_compress(std::string_view data) {
    // compressBound is the largest output compress2 can produce, so one call always fits;
    // compress2 then overwrites len with the real size, which the resize below trims to.
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    std::string out(len, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(len);
    return out;
}

std::string gzip_compress(std::string_view data) {
    z_stream s{};
    // A window of 15 + 16 makes deflate write a gzip header and trailer instead of a zlib wrapper;
    // level 9, memory level 8.
    if (deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The 32 bytes beyond deflateBound are extra room, so a single Z_FINISH call can finish the
    // whole stream; any result other than Z_STREAM_END throws.
    std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    // total_out counts the bytes written by the single call, so the unused tail of the buffer is
    // dropped.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

Bytes make_xar(const XarLayout& layout) {
    const std::string ctoc = zlib_compress(layout.toc);
    Bytes out(28);
    // Offsets 0 magic, 4 header size, 6 version (always 1 here), 8 compressed TOC length, 16
    // declared document length, 24 checksum algorithm, all big-endian.
    common::put_be32(out, 0, 0x78617221);
    common::put_be16(out, 4, layout.header_size);
    common::put_be16(out, 6, 1);
    common::put_be64(out, 8, ctoc.size());
    common::put_be64(out, 16, layout.toc_length_uncompressed.value_or(layout.toc.size()));
    common::put_be32(out, 24, layout.checksum_alg);
    std::string extra = layout.extra_header;
    // Pads to the declared size: with header_size 64 and no extra_header, 36 zero bytes follow the
    // fixed fields; below 28 nothing is added, and a longer extra_header is written whole.
    if (layout.header_size > 28 && extra.size() < layout.header_size - 28u)
        extra.resize(layout.header_size - 28u, '\0');
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), ctoc.begin(), ctoc.end());
    out.insert(out.end(), layout.heap.begin(), layout.heap.end());
    return out;
}

std::string toc_document(std::string_view files) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n{}\n </toc>\n</xar>\n", files);
}

std::string file_element(std::string_view name, std::string_view type, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t size, std::string_view encoding, std::string_view children) {
    return fmt::format(
        "<file id=\"1\"><name>{}</name><type>{}</type><data><length>{}</length><offset>{}</offset><size>{}</size>"
        "<encoding style=\"{}\"/></data>{}</file>\n",
        name, type, length, offset, size, encoding, children);
}

std::string dir_element(std::string_view name, std::string_view children) {
    return fmt::format("<file id=\"1\"><name>{}</name><type>directory</type>{}</file>\n", name, children);
}

std::string XarBuilder::file(std::string_view name, std::string_view stored, std::string_view encoding,
                             std::optional<std::uint64_t> size, std::string_view type) {
    // The offset is the heap length before appending, so entries lie end to end: "heap!" first
    // gets offset 0, the next entry offset 5.
    const std::uint64_t offset = heap.size();
    heap.append(stored);
    return file_element(name, type, offset, stored.size(), size.value_or(stored.size()), encoding);
}

std::string XarBuilder::packed(std::string_view name, std::string_view data, std::string_view encoding) {
    // The heap holds the compressed stream, while the declared size is the length of the
    // uncompressed data.
    return file(name, zlib_compress(data), encoding, data.size());
}

Bytes XarBuilder::build(std::string_view files) const { return make_xar({.toc = toc_document(files), .heap = heap}); }

pelm::Result<pelm::XarArchive> try_open(const Bytes& bytes) {
    return pelm::XarArchive::open(std::make_unique<common::MemorySource>(bytes));
}

pelm::XarArchive open_archive(const Bytes& bytes) {
    auto a = try_open(bytes);
    if (!a) throw std::runtime_error("open failed: " + a.error().message());
    return std::move(*a);
}

}  // namespace xartest
