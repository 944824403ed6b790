#pragma once
// The catalog file (TN1150 "Catalog File"): keys (parent folder id, name), folder, file and thread
// records, and the lookups built on them: one name in a folder, a folder's entries, a path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/byte_source.hpp"
#include "common/endian.hpp"
#include "hfsplus/btree.hpp"
#include "hfsplus/entries.hpp"
#include "hfsplus/error.hpp"
#include "hfsplus/volume_header.hpp"

namespace hfsplus::catalog {

// Catalog node ids fixed by the format.
inline constexpr std::uint32_t kRootParentId = 1;
inline constexpr std::uint32_t kRootFolderId = 2;
inline constexpr std::uint32_t kExtentsFileId = 3;
inline constexpr std::uint32_t kCatalogFileId = 4;

inline constexpr std::uint16_t kFolderRecord = 1;
inline constexpr std::uint16_t kFileRecord = 2;
inline constexpr std::uint16_t kFolderThreadRecord = 3;
inline constexpr std::uint16_t kFileThreadRecord = 4;

inline constexpr std::size_t kFolderRecordSize = 84;
inline constexpr std::size_t kFileRecordSize = 248;

// HFSX header key compare types (TN1150 "HFSX"); plain HFS+ catalogs always fold case.
inline constexpr std::uint8_t kCaseFoldingCompare = 0xCF;
inline constexpr std::uint8_t kBinaryCompare = 0xBC;

// BSD owner flag UF_COMPRESSED: the data lives in a decmpfs attribute, the data fork is empty or a stub.
inline constexpr std::uint8_t kOwnerFlagCompressed = 0x20;
// Finder type and creator of a hard-link file record (TN1150 "Hard Links").
inline constexpr std::uint32_t kHardLinkFileType = 0x686C6E6B;  // 'hlnk'
inline constexpr std::uint32_t kHardLinkCreator = 0x6866732B;   // 'hfs+'
// A directory hard link (TN1150 "Directory Hard Links") is a file record of this type and creator with
// the link-chain flag set; its directory is "dir_<link reference>" in the private directory folder.
inline constexpr std::uint32_t kDirLinkFileType = 0x66647270;  // 'fdrp'
inline constexpr std::uint32_t kDirLinkCreator = 0x4D414353;   // 'MACS'
inline constexpr std::uint16_t kHasLinkChainFlag = 0x0020;     // kHFSHasLinkChainMask
inline constexpr std::uint16_t kModeTypeMask = 0xF000;
inline constexpr std::uint16_t kModeSymlink = 0xA000;
inline constexpr std::uint16_t kModeFifo = 0x1000;
inline constexpr std::uint16_t kModeCharDevice = 0x2000;
inline constexpr std::uint16_t kModeBlockDevice = 0x6000;
inline constexpr std::uint16_t kModeSocket = 0xC000;

enum class NameOrder { CaseFolding, Binary };

// Plain HFS+: case folding. HFSX: what the catalog header's key compare type says (binary unless 0xCF).
NameOrder name_order_for(const VolumeHeader& volume, const btree::BTreeHeader& catalog);

// A catalog key begins with its length, the parent id and the name's length in units.
inline constexpr std::size_t kCatalogKeyHeaderSize = 8;

struct CatalogKey {
    std::uint32_t parent_id = 0;
    std::vector<std::uint16_t> name;
};

struct ParsedKey {
    CatalogKey key;
    std::size_t data_offset = 0;  // where the record data starts, from the start of the record
};

struct BsdInfo {
    std::uint32_t owner_id = 0;
    std::uint32_t group_id = 0;
    std::uint8_t admin_flags = 0;
    std::uint8_t owner_flags = 0;
    std::uint16_t file_mode = 0;
    std::uint32_t special = 0;  // for a hard link: the number of its iNode file
};

struct CatalogFolder {
    BsdInfo bsd;
    std::uint32_t folder_id = 0;
    std::uint32_t create_date = 0;
    std::uint32_t content_mod_date = 0;
    std::uint32_t attribute_mod_date = 0;
    std::uint32_t access_date = 0;
    std::uint32_t backup_date = 0;
    std::uint32_t valence = 0;
    std::uint32_t text_encoding = 0;
};

struct CatalogFile {
    std::uint16_t flags = 0;  // kHFSFileLockedMask, kHFSHasLinkChainMask, ...
    BsdInfo bsd;
    ForkData data_fork;
    ForkData resource_fork;
    std::uint32_t file_id = 0;
    std::uint32_t create_date = 0;
    std::uint32_t content_mod_date = 0;
    std::uint32_t attribute_mod_date = 0;
    std::uint32_t access_date = 0;
    std::uint32_t backup_date = 0;
    std::uint32_t text_encoding = 0;
    std::uint32_t file_type = 0;     // Finder info fdType
    std::uint32_t file_creator = 0;  // Finder info fdCreator

    bool is_hard_link() const { return file_type == kHardLinkFileType && file_creator == kHardLinkCreator; }
    bool is_compressed() const { return (bsd.owner_flags & kOwnerFlagCompressed) != 0; }
    bool is_symlink() const { return (bsd.file_mode & kModeTypeMask) == kModeSymlink; }
    bool is_directory_link() const {
        return file_type == kDirLinkFileType && file_creator == kDirLinkCreator && (flags & kHasLinkChainFlag) != 0;
    }
    // FIFOs, devices and sockets: no data of their own (a device's numbers sit in bsd.special).
    bool is_special() const {
        const std::uint16_t type = bsd.file_mode & kModeTypeMask;
        return type == kModeFifo || type == kModeCharDevice || type == kModeBlockDevice || type == kModeSocket;
    }
};

struct CatalogThread {
    bool folder_thread = true;  // type 3; false for a file thread (type 4)
    std::uint32_t parent_id = 0;
    std::string name;
};

using CatalogRecord = std::variant<CatalogFolder, CatalogFile, CatalogThread>;

Result<ParsedKey> parse_catalog_key(common::Bytes record);
// Where the record data starts, under parse_catalog_key's checks, without decoding the name.
Result<std::size_t> catalog_key_data_offset(common::Bytes record);
// `data` is the record from its data offset to its end.
Result<CatalogRecord> parse_catalog_record(common::Bytes data);
BsdInfo parse_bsd_info(common::Bytes bytes);  // needs 16 bytes

// The catalog tree as the lookups see it.
struct CatalogTree {
    common::ByteSource& source;
    const btree::BTreeHeader& header;
    NameOrder order;
    btree::NodeCache* nodes = nullptr;  // index nodes kept for the one operation that set it
};

btree::Comparator make_catalog_comparator(std::uint32_t parent_id, std::span<const std::uint16_t> name,
                                          NameOrder order);

// The record with exactly this key, or none.
Result<std::optional<CatalogRecord>> lookup_catalog(const CatalogTree& tree, std::uint32_t parent_id,
                                                    std::span<const std::uint16_t> name);

// One folder or file record of a folder, with the name its key holds.
struct CatalogEntry {
    std::vector<std::uint16_t> name;
    CatalogRecord record;  // CatalogFolder or CatalogFile
};

// The folder and file records whose parent is `parent_id`, in key order. Thread records are left out; two
// records that carry one name, unit for unit, are CorruptedData.
Result<std::vector<CatalogEntry>> list_folder(const CatalogTree& tree, std::uint32_t parent_id);

// The listing entry of a folder or file record.
DirEntry make_dir_entry(const CatalogEntry& entry);
Result<std::vector<DirEntry>> list_directory(const CatalogTree& tree, std::uint32_t parent_id);

struct ResolvedPath {
    CatalogRecord record;
    std::string name;  // the last component as written in the path (the volume's name for the root)
};

// The name of the folder at the root that holds the directories of directory hard links.
inline constexpr char16_t kPrivateDirFolderUnits[] = u".HFS+ Private Directory Data\r";

// A directory hard link in `record` becomes the folder record of its directory; any other record stays.
// `shown` names the link in errors; a link whose directory is missing is CorruptedData. `private_folder`,
// when given, keeps the private directory folder's id (0: none) between calls.
Result<void> follow_directory_link(const CatalogTree& tree, CatalogRecord& record, std::string_view shown,
                                   std::optional<std::uint32_t>* private_folder = nullptr);

// Resolves a "/"-separated path from the root folder. Leading, trailing and doubled "/" are ignored; a
// ":" in a component stands for a "/" in the stored name. Directory hard links are followed: they
// resolve to their directory's folder record.
Result<ResolvedPath> resolve_path(const CatalogTree& tree, std::string_view path);

}  // namespace hfsplus::catalog
