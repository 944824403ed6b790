#pragma once
// Filesystem-tree records: the 8-byte key header (j_key_t) and the three record kinds the reader uses,
// inodes (j_inode_val_t), directory records (j_drec_hashed_key_t / j_drec_val_t) and file extents
// (j_file_extent_val_t). These only decode bytes handed to them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apfs/error.hpp"
#include "common/endian.hpp"

namespace apfs::catalog {

// APFS_TYPE_* record types, the top 4 bits of the key header.
inline constexpr std::uint8_t kTypeInode = 3;
inline constexpr std::uint8_t kTypeXattr = 4;
inline constexpr std::uint8_t kTypeFileExtent = 8;
inline constexpr std::uint8_t kTypeDirRecord = 9;
// The object id of every volume's root directory.
inline constexpr std::uint64_t kRootDirId = 2;

inline constexpr std::uint64_t kObjIdMask = 0x0FFFFFFFFFFFFFFFULL;
inline constexpr std::uint32_t kDrecNameLengthMask = 0x3FF;  // the low 10 bits; the rest is a name hash
inline constexpr std::uint16_t kDrecTypeMask = 0x000F;
inline constexpr std::uint16_t kDtDir = 4;    // DT_DIR
inline constexpr std::uint16_t kDtLink = 10;  // DT_LNK
inline constexpr std::uint16_t kModeTypeMask = 0xF000;
inline constexpr std::uint16_t kModeDirectory = 0x4000;
inline constexpr std::uint16_t kModeSymlink = 0xA000;
inline constexpr std::uint8_t kXfieldDataStream = 8;  // INO_EXT_TYPE_DSTREAM
inline constexpr std::uint64_t kExtentLengthMask = 0x00FFFFFFFFFFFFFFULL;

struct CatalogKey {
    std::uint64_t oid = 0;
    std::uint8_t record_type = 0;
};

Result<CatalogKey> decode_catalog_key(common::Bytes key);

// Directory-record keys come in two forms: j_drec_hashed_key_t (a u32 of 10-bit length and 22-bit name
// hash) on case- or normalization-insensitive volumes, j_drec_key_t (a u16 length) on the others.
enum class DrecKeyForm { Hashed, Plain };

// The name of a directory-record key: its stored bytes, less the terminating NUL. They are kept as stored,
// UTF-8 or not, so that names that differ in their bytes stay apart and are looked up by those bytes; a
// NUL inside the name is kept too, so that a path built from it can be refused.
Result<std::string> decode_drec_name(common::Bytes key, DrecKeyForm form = DrecKeyForm::Hashed);

// Whether decode_drec_name would succeed on `key` and give exactly `name`, without building the name.
bool drec_name_is(common::Bytes key, DrecKeyForm form, std::string_view name);

// The 22-bit name hash of a hashed directory-record key (j_drec_hashed_key_t): CRC-32C of the name's
// UTF-32 code points, case-folded (full folding) on case-insensitive volumes, then NFD-normalised,
// complemented. None for a name that is not valid UTF-8. The Unicode tables may be of another version
// than the writer's, so a hash may miss a record that exists; callers fall back to comparing names.
std::optional<std::uint32_t> drec_name_hash(std::string_view name, bool case_insensitive);

// The name of an extended-attribute key (j_xattr_key_t: a u16 length, the name and its NUL).
Result<std::string> decode_xattr_name(common::Bytes key);

struct DrecVal {
    std::uint64_t file_id = 0;
    std::uint64_t date_added = 0;
    std::uint16_t flags = 0;

    std::uint16_t entry_type() const { return flags & kDrecTypeMask; }
    static Result<DrecVal> parse(common::Bytes value);
};

struct InodeVal {
    std::uint64_t parent_id = 0;
    std::uint64_t private_id = 0;  // the id the file's extent records are keyed by
    std::uint64_t create_time = 0;
    std::uint64_t mod_time = 0;
    std::uint64_t change_time = 0;
    std::uint64_t access_time = 0;
    std::uint64_t internal_flags = 0;
    std::uint32_t nlink = 0;  // children of a directory, hard links of anything else
    std::uint32_t default_protection_class = 0;
    std::uint32_t write_generation_counter = 0;
    std::uint32_t bsd_flags = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint16_t mode = 0;
    std::uint16_t pad1 = 0;
    std::uint64_t uncompressed_size = 0;
    std::optional<std::uint64_t> dstream_size;  // from the data-stream extended field

    std::uint64_t logical_size() const { return dstream_size.value_or(uncompressed_size); }
    static Result<InodeVal> parse(common::Bytes value);
};

// j_xattr_val_t. Small attributes are embedded in the record (XATTR_DATA_EMBEDDED); large ones live in a
// data stream of their own (XATTR_DATA_STREAM), which `data` then describes rather than holds.
struct XattrVal {
    static constexpr std::uint16_t kDataStream = 0x1;
    static constexpr std::uint16_t kDataEmbedded = 0x2;
    std::uint16_t flags = 0;
    common::Bytes data;  // a view into the value given to parse

    bool embedded() const { return (flags & kDataEmbedded) != 0; }
    static Result<XattrVal> parse(common::Bytes value);
};

struct FileExtentVal {
    std::uint64_t len_and_flags = 0;
    std::uint64_t phys_block = 0;
    std::uint64_t crypto_id = 0;

    std::uint64_t length() const { return len_and_flags & kExtentLengthMask; }
    static Result<FileExtentVal> parse(common::Bytes value);
};

}  // namespace apfs::catalog
