#pragma once
// The 32-byte header that begins every APFS object (obj_phys_t), and the one primitive every layer above
// uses to fetch an object: a whole block read by its physical block number.

#include <cstdint>
#include <span>
#include <vector>

#include "apfs/error.hpp"
#include "common/byte_source.hpp"
#include "common/endian.hpp"

namespace apfs::object {

inline constexpr std::size_t kObjectHeaderSize = 32;
// OBJECT_TYPE_NX_SUPERBLOCK, compared against the low 16 bits of the type field only; the high bits
// carry storage flags (physical, ephemeral, virtual) that do not change what the object is.
inline constexpr std::uint16_t kTypeNxSuperblock = 1;

struct ObjectHeader {
    std::uint64_t cksum = 0;
    std::uint64_t oid = 0;
    std::uint64_t xid = 0;
    std::uint32_t obj_type = 0;
    std::uint32_t subtype = 0;

    std::uint16_t type_code() const { return static_cast<std::uint16_t>(obj_type & 0xFFFF); }

    static Result<ObjectHeader> parse(common::Bytes bytes);
};

// Exactly `block_size` bytes from block × block_size. The range is checked against the source before
// the buffer is allocated, so a hostile block number or size costs nothing.
Result<std::vector<std::uint8_t>> read_block(common::ByteSource& source, std::uint64_t block, std::uint32_t block_size);
// The same read into `out` (out.size() is the block size), with the same errors.
Result<void> read_block_into(common::ByteSource& source, std::uint64_t block, std::span<std::uint8_t> out);

}  // namespace apfs::object
