/*
 * Archive decodes a whole PBZX stream into memory once, then answers each listing or extraction by
 * running a fresh CpioReader over that buffer, so calls share no cursor state. open and
 * from_reader both go through decode, which passes on a reader error unchanged; from_cpio wraps
 * cpio bytes that are already decoded.
 */
#include "pbzx/archive.hpp"

#include <new>

#include "pbzx/cpio.hpp"
#include "pbzx/reader.hpp"

namespace pbzx {

Result<Archive> Archive::open(const std::string& path) { return decode(PbzxReader::open(path), std::nullopt); }

Result<Archive> Archive::from_reader(std::unique_ptr<common::ByteSource> source,
                                     std::optional<std::uint64_t> input_size) {
    return decode(PbzxReader::create(std::move(source)), input_size);
}

Result<Archive> Archive::decode(Result<PbzxReader> reader, std::optional<std::uint64_t> input_size) {
    if (!reader) return std::unexpected(std::move(reader.error()));
    // The size later reported in extraction stats is the caller's input_size when given, otherwise
    // the source's own size, taken before decoding starts.
    const std::uint64_t stored = input_size.value_or(reader->stored_size());
    auto data = reader->decompress_parallel();
    if (!data) return std::unexpected(std::move(data.error()));
    return Archive(std::move(*data), stored);
}

Archive Archive::from_cpio(std::span<const std::uint8_t> cpio) {
    auto copy = ByteBuffer::copy_of(cpio);
    if (!copy) throw std::bad_alloc();
    return Archive(std::move(*copy), cpio.size());
}

Result<std::vector<FileEntry>> Archive::list() const { return CpioReader(data_.span()).list(); }

Result<std::vector<std::uint8_t>> Archive::extract_file(std::string_view path) const {
    return CpioReader(data_.span()).extract_file(path);
}

Result<common::ExtractStats> Archive::extract_path(std::string_view base_path, const std::string& dest) const {
    return CpioReader(data_.span()).extract_path(base_path, dest, input_size_);
}

}  // namespace pbzx
