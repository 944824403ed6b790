/*
 * Decodes catalog B-tree keys and values from their little-endian layouts: the key header's object
 * id and type, directory-record and xattr names, and the fixed fields of xattr, directory, inode
 * and file-extent values. Each parser checks the length before reading fixed offsets and reports a
 * short record as a B-tree or corrupted-data error. Inode values also yield the data-stream size
 * from the extended fields after the 92-byte fixed part.
 */
#include "apfs/records.hpp"

#include <fmt/format.h>

#include <string_view>

#include "common/utf8.hpp"

namespace apfs::catalog {

using common::le16;
using common::le32;
using common::le64;

namespace {

constexpr std::size_t kKeyHeaderSize = 8;
constexpr std::size_t kDrecHashedNameOffset = 12;
constexpr std::size_t kDrecPlainNameOffset = 10;
constexpr std::size_t kXattrNameOffset = 10;
constexpr std::size_t kXattrValHeader = 4;  // flags, xdata_len
constexpr std::size_t kDrecValSize = 18;
constexpr std::size_t kInodeValSize = 92;  // the fixed part; extended fields follow
constexpr std::size_t kFileExtentValSize = 24;
constexpr std::size_t kXfieldBlobHeader = 4;   // xf_blob_t: count, bytes used
constexpr std::size_t kXfieldDescriptor = 4;   // x_field_t: type, flags, size
constexpr std::uint64_t kXfieldAlignment = 8;  // each field's data is padded to 8 bytes

// Walks the blob after the fixed inode part: a 4-byte header whose first u16 is the field count,
// one descriptor per field, then each field's data padded to 8 bytes. Here d is the data offset
// from the blob start and r is the blob's length.
std::optional<std::uint64_t> find_dstream_size(common::Bytes value) {
    // InodeVal::parse is the only caller and has already checked that the value holds the fixed
    // part, so this subtraction cannot wrap.
    const std::uint64_t r = value.size() - kInodeValSize;
    if (r < kXfieldBlobHeader) return std::nullopt;
    const std::uint64_t n = le16(value, kInodeValSize);
    if (n == 0 || kXfieldBlobHeader + kXfieldDescriptor * n > r) return std::nullopt;
    std::uint64_t d = kXfieldBlobHeader + kXfieldDescriptor * n;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t desc = kInodeValSize + kXfieldBlobHeader + kXfieldDescriptor * static_cast<std::size_t>(i);
        const std::uint8_t type = value[desc];
        const std::uint16_t size = le16(value, desc + 2);
        // Sizes are 16-bit and there are at most 65535 fields, so d stays far below 2^64.
        if (type == kXfieldDataStream && size >= 8 && d + 8 <= r)
            return le64(value, kInodeValSize + static_cast<std::size_t>(d));
        // For example, with two fields, d starts at 4 + 8 = 12. A first field of 5 bytes pads to
        // 8, so the second field's data is read at 92 + 20 = 112.
        d += (std::uint64_t{size} + kXfieldAlignment - 1) / kXfieldAlignment * kXfieldAlignment;
    }
    return std::nullopt;
}

}  // namespace

Result<CatalogKey> decode_catalog_key(common::Bytes key) {
    if (key.size() < kKeyHeaderSize) return std::unexpected(ApfsError::invalid_btree("catalog key too short"));
    const std::uint64_t header = le64(key, 0);
    // The top four bits of the header give the record type, and the bits under kObjIdMask give the
    // object id.
    return CatalogKey{header & kObjIdMask, static_cast<std::uint8_t>(header >> 60)};
}

namespace {

// The `length` bytes at `offset`, less one terminating NUL.
std::string_view stored_bytes(common::Bytes key, std::size_t offset, std::size_t length) {
    auto name = key.subspan(offset, length);
    // Only one trailing NUL is removed; an embedded NUL stays part of the name.
    if (!name.empty() && name.back() == 0) name = name.first(name.size() - 1);
    return std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
}

// The stored bytes of a directory-record key's name.
Result<std::string_view> drec_name_bytes(common::Bytes key, DrecKeyForm form) {
    const std::size_t offset = form == DrecKeyForm::Hashed ? kDrecHashedNameOffset : kDrecPlainNameOffset;
    if (key.size() < offset) return std::unexpected(ApfsError::invalid_btree("drec key too short for name"));
    // Hashed keys keep the length under kDrecNameLengthMask in the u32 at offset 8, and plain keys
    // keep it in the u16 at offset 8. A terminating NUL counted in that length is dropped by
    // stored_bytes.
    const std::size_t length = form == DrecKeyForm::Hashed ? (le32(key, 8) & kDrecNameLengthMask) : le16(key, 8);
    const std::size_t end = offset + length;
    if (end > key.size())
        return std::unexpected(ApfsError::invalid_btree(
            fmt::format("drec name extends beyond key: name_end={}, key_len={}", end, key.size())));
    return stored_bytes(key, offset, length);
}

}  // namespace

Result<std::string> decode_drec_name(common::Bytes key, DrecKeyForm form) {
    auto bytes = drec_name_bytes(key, form);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(*bytes);
}

bool drec_name_is(common::Bytes key, DrecKeyForm form, std::string_view name) {
    auto bytes = drec_name_bytes(key, form);
    // Compares the raw stored bytes without copying them, and a malformed key compares as unequal
    // rather than failing.
    return bytes && *bytes == name;
}

Result<std::string> decode_xattr_name(common::Bytes key) {
    if (key.size() < kXattrNameOffset) return std::unexpected(ApfsError::invalid_btree("xattr key too short for name"));
    const std::size_t end = kXattrNameOffset + le16(key, 8);
    if (end > key.size())
        return std::unexpected(ApfsError::invalid_btree(
            fmt::format("xattr name extends beyond key: name_end={}, key_len={}", end, key.size())));
    // Unlike directory names, which are returned as raw bytes, xattr names pass through
    // utf8_lossy.
    return common::utf8_lossy(stored_bytes(key, kXattrNameOffset, end - kXattrNameOffset));
}

Result<XattrVal> XattrVal::parse(common::Bytes value) {
    if (value.size() < kXattrValHeader)
        return std::unexpected(ApfsError::corrupted_data(fmt::format("xattr value too short: {} bytes", value.size())));
    const std::size_t length = le16(value, 2);
    // The length is compared with the space left after the header, so the test cannot wrap; the
    // returned data is a view into value.
    if (length > value.size() - kXattrValHeader)
        return std::unexpected(ApfsError::corrupted_data(
            fmt::format("xattr data of {} bytes runs past its {}-byte value", length, value.size())));
    return XattrVal{le16(value, 0), value.subspan(kXattrValHeader, length)};
}

Result<DrecVal> DrecVal::parse(common::Bytes value) {
    if (value.size() < kDrecValSize)
        return std::unexpected(ApfsError::corrupted_data(fmt::format("drec value too short: {} bytes", value.size())));
    return DrecVal{le64(value, 0), le64(value, 8), le16(value, 16)};
}

Result<InodeVal> InodeVal::parse(common::Bytes value) {
    if (value.size() < kInodeValSize)
        return std::unexpected(ApfsError::corrupted_data(fmt::format("inode value too short: {} bytes", value.size())));
    InodeVal v;
    v.parent_id = le64(value, 0);
    v.private_id = le64(value, 8);
    v.create_time = le64(value, 16);
    v.mod_time = le64(value, 24);
    v.change_time = le64(value, 32);
    v.access_time = le64(value, 40);
    v.internal_flags = le64(value, 48);
    v.nlink = le32(value, 56);
    v.default_protection_class = le32(value, 60);
    v.write_generation_counter = le32(value, 64);
    v.bsd_flags = le32(value, 68);
    v.owner = le32(value, 72);
    v.group = le32(value, 76);
    v.mode = le16(value, 80);
    v.pad1 = le16(value, 82);
    v.uncompressed_size = le64(value, 84);
    // This is empty when no data-stream field is found or its data does not fit, and a malformed
    // blob raises no error.
    v.dstream_size = find_dstream_size(value);
    return v;
}

Result<FileExtentVal> FileExtentVal::parse(common::Bytes value) {
    if (value.size() < kFileExtentValSize)
        return std::unexpected(
            ApfsError::corrupted_data(fmt::format("file extent value too short: {} bytes", value.size())));
    return FileExtentVal{le64(value, 0), le64(value, 8), le64(value, 16)};
}

}  // namespace apfs::catalog
