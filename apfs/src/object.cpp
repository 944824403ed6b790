/*
 * Reads the common object header and whole blocks from a byte source. A block's offset is its
 * number times the block size, with overflow checked. read_block returns a new vector, while
 * read_block_into fills a buffer from the caller and takes the block size from that buffer's
 * length.
 */
#include "apfs/object.hpp"

#include <fmt/format.h>

#include "common/checked.hpp"

namespace apfs::object {

Result<ObjectHeader> ObjectHeader::parse(common::Bytes bytes) {
    if (bytes.size() < kObjectHeaderSize)
        return std::unexpected(
            ApfsError::corrupted_data(fmt::format("object header too short: {} bytes", bytes.size())));
    ObjectHeader h;
    h.cksum = common::le64(bytes, 0);
    h.oid = common::le64(bytes, 8);
    h.xid = common::le64(bytes, 16);
    h.obj_type = common::le32(bytes, 24);
    h.subtype = common::le32(bytes, 28);
    return h;
}

Result<std::vector<std::uint8_t>> read_block(common::ByteSource& source, std::uint64_t block,
                                             std::uint32_t block_size) {
    // A zero block size gives an empty block rather than an error.
    if (block_size == 0) return std::vector<std::uint8_t>{};
    // A product past 2^64 names no byte of any source: the same end-of-data failure as a block past the end.
    auto offset = common::checked_mul<std::uint64_t>(block, block_size);
    if (!offset) return std::unexpected(ApfsError::io(common::short_read()));
    auto bytes = common::read_vector_at(source, *offset, block_size);
    if (!bytes) return std::unexpected(ApfsError::io(std::move(bytes.error())));
    return std::move(*bytes);
}

Result<void> read_block_into(common::ByteSource& source, std::uint64_t block, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    // With a 4096-byte span, block 3 reads bytes 12288 through 16383; the whole range is checked
    // against the source size before any read starts.
    auto offset = common::checked_mul<std::uint64_t>(block, out.size());
    if (!offset || !common::range_within(*offset, out.size(), source.size()))
        return std::unexpected(ApfsError::io(common::short_read()));
    if (auto r = source.read_exact_at(*offset, out); !r) return std::unexpected(ApfsError::io(std::move(r.error())));
    return {};
}

}  // namespace apfs::object
