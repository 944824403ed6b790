#include "pbzx/archive.hpp"

#include <new>

#include "pbzx/cpio.hpp"
#include "pbzx/reader.hpp"

namespace pbzx {

namespace {
Result<Archive> decode(Result<PbzxReader> reader, Archive (*wrap)(ByteBuffer)) {
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto data = reader->decompress_parallel();
    if (!data) return std::unexpected(std::move(data.error()));
    return wrap(std::move(*data));
}
}  // namespace

Result<Archive> Archive::open(const std::string& path) {
    return decode(PbzxReader::open(path), [](ByteBuffer b) { return Archive(std::move(b)); });
}

Result<Archive> Archive::from_reader(std::unique_ptr<common::ByteSource> source) {
    return decode(PbzxReader::create(std::move(source)), [](ByteBuffer b) { return Archive(std::move(b)); });
}

Archive Archive::from_cpio(std::span<const std::uint8_t> cpio) {
    auto copy = ByteBuffer::copy_of(cpio);
    if (!copy) throw std::bad_alloc();
    return Archive(std::move(*copy));
}

Result<std::vector<FileEntry>> Archive::list() const { return CpioReader(data_.span()).list(); }

Result<std::vector<std::uint8_t>> Archive::extract_file(std::string_view path) const {
    return CpioReader(data_.span()).extract_file(path);
}

Result<common::ExtractStats> Archive::extract_path(std::string_view base_path, const std::string& dest) const {
    return CpioReader(data_.span()).extract_path(base_path, dest);
}

}  // namespace pbzx
