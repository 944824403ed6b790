// Decoding of catalog keys and records (TN1150 "Catalog File Key", "Catalog Folder Records", "Catalog File
// Records", "Catalog Thread Records"). Every parser works on a span whose length it checks first.

#include <fmt/format.h>

#include <stdexcept>

#include "hfsplus/catalog.hpp"
#include "hfsplus/unicode.hpp"

namespace hfsplus::catalog {

using common::be16;
using common::be32;

namespace {

// These byte offsets inside a folder or file record are counted from its record-type field. The
// two fork records lie kForkDataSize apart: 88 + 80 = 168.
constexpr std::size_t kBsdInfoOffset = 32;
constexpr std::size_t kBsdInfoSize = 16;
constexpr std::size_t kUserInfoOffset = 48;
constexpr std::size_t kTextEncodingOffset = 80;
constexpr std::size_t kDataForkOffset = 88;
constexpr std::size_t kResourceForkOffset = 168;
// A thread record has type, reserved, parent id and name length, which come to 10 bytes before the
// name units.
constexpr std::size_t kThreadHeaderSize = 10;

// A record too short for its type is reported as a short-read I/O error, as parse_fork_data does.
HfsPlusError short_record() { return HfsPlusError::io(common::short_read()); }

// The check is written as 2*count > size - offset so that offset + 2*count cannot overflow. Units
// are decoded big-endian.
std::vector<std::uint16_t> read_units(common::Bytes bytes, std::size_t offset, std::size_t count) {
    // The callers have checked the length; like be16, a programming error throws rather than read past.
    if (offset > bytes.size() || 2 * count > bytes.size() - offset)
        throw std::out_of_range("units outside their record");
    const common::Bytes stored = bytes.subspan(offset, 2 * count);
    std::vector<std::uint16_t> units(count);
    for (std::size_t i = 0; i < count; ++i)
        units[i] = static_cast<std::uint16_t>(stored[2 * i] << 8 | stored[2 * i + 1]);
    return units;
}

}  // namespace

// The key length at byte 0 excludes its own two bytes, hence the +2, and an odd length gets one
// pad byte. For example, key_length 11 gives 11 + 2 + 1 = 14. The result is not bounded by
// record.size(), so callers compare it before taking the data.
Result<std::size_t> catalog_key_data_offset(common::Bytes record) {
    if (record.size() < kCatalogKeyHeaderSize)
        return std::unexpected(HfsPlusError::invalid_btree("catalog key too short"));
    const std::size_t key_length = be16(record, 0);
    const std::size_t name_end = kCatalogKeyHeaderSize + 2 * std::size_t{be16(record, 6)};
    if (name_end > record.size())
        return std::unexpected(HfsPlusError::invalid_btree(
            fmt::format("catalog key name extends beyond data: name_end={}, data_len={}", name_end, record.size())));
    // The record data is 2-byte aligned after the key (TN1150: keys of catalog leaf records are padded).
    return key_length + 2 + (key_length & 1);
}

// The name bounds are checked by catalog_key_data_offset first, so read_units cannot throw here.
Result<ParsedKey> parse_catalog_key(common::Bytes record) {
    auto data_offset = catalog_key_data_offset(record);
    if (!data_offset) return std::unexpected(data_offset.error());
    ParsedKey out;
    out.key.parent_id = be32(record, 2);
    out.key.name = read_units(record, kCatalogKeyHeaderSize, be16(record, 6));
    out.data_offset = *data_offset;
    return out;
}

BsdInfo parse_bsd_info(common::Bytes b) {
    BsdInfo bsd;
    bsd.owner_id = be32(b, 0);
    bsd.group_id = be32(b, 4);
    bsd.admin_flags = b[8];
    bsd.owner_flags = b[9];
    bsd.file_mode = be16(b, 10);
    bsd.special = be32(b, 12);
    return bsd;
}

// Each case checks the record length for its type before any field is read.
Result<CatalogRecord> parse_catalog_record(common::Bytes data) {
    if (data.size() < 2) return std::unexpected(HfsPlusError::invalid_btree("catalog record too short"));
    const std::uint16_t type = be16(data, 0);
    switch (type) {
        case kFolderThreadRecord:
        case kFileThreadRecord: {
            if (data.size() < kThreadHeaderSize) return std::unexpected(short_record());
            CatalogThread thread;
            thread.folder_thread = type == kFolderThreadRecord;
            thread.parent_id = be32(data, 4);
            const std::size_t name_length = be16(data, 8);
            // The name length comes from the record, so the remaining bytes are checked against it
            // before the units are read.
            if (data.size() < kThreadHeaderSize + 2 * name_length) return std::unexpected(short_record());
            thread.name = unicode::utf16_to_string(read_units(data, kThreadHeaderSize, name_length));
            return thread;
        }
        case kFolderRecord: {
            if (data.size() < kFolderRecordSize) return std::unexpected(short_record());
            CatalogFolder folder;
            folder.valence = be32(data, 4);
            folder.folder_id = be32(data, 8);
            folder.create_date = be32(data, 12);
            folder.content_mod_date = be32(data, 16);
            folder.attribute_mod_date = be32(data, 20);
            folder.access_date = be32(data, 24);
            folder.backup_date = be32(data, 28);
            folder.bsd = parse_bsd_info(data.subspan(kBsdInfoOffset, kBsdInfoSize));
            folder.text_encoding = be32(data, kTextEncodingOffset);
            return folder;
        }
        case kFileRecord: {
            if (data.size() < kFileRecordSize) return std::unexpected(short_record());
            CatalogFile file;
            file.flags = be16(data, 2);
            file.file_id = be32(data, 8);
            file.create_date = be32(data, 12);
            file.content_mod_date = be32(data, 16);
            file.attribute_mod_date = be32(data, 20);
            file.access_date = be32(data, 24);
            file.backup_date = be32(data, 28);
            file.bsd = parse_bsd_info(data.subspan(kBsdInfoOffset, kBsdInfoSize));
            file.file_type = be32(data, kUserInfoOffset);
            file.file_creator = be32(data, kUserInfoOffset + 4);
            file.text_encoding = be32(data, kTextEncodingOffset);
            // parse_fork_data gets exactly kForkDataSize bytes, so its short-read error cannot
            // arise and the value is taken directly.
            file.data_fork = *parse_fork_data(data.subspan(kDataForkOffset, kForkDataSize));
            file.resource_fork = *parse_fork_data(data.subspan(kResourceForkOffset, kForkDataSize));
            return file;
        }
        // An unknown record type fails the whole record rather than being skipped.
        default:
            return std::unexpected(
                HfsPlusError::invalid_btree(fmt::format("unknown catalog record type: 0x{:04X}", type)));
    }
}

}  // namespace hfsplus::catalog
