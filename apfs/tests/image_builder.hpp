#pragma once
// Builds small APFS containers in memory for the suites: a container superblock with its checkpoint
// area, object maps, a volume superblock and a filesystem tree made of the records a test supplies.
// Every structure is laid out as the APFS reference describes it, independently of the reader's parsers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace apfstest {

inline constexpr std::uint32_t kBlockSize = 4096;

// Where build_container puts things.
inline constexpr std::uint64_t kCheckpointBase = 1;  // descriptor area: blocks 1 to 4
inline constexpr std::uint32_t kCheckpointBlocks = 4;
inline constexpr std::uint64_t kContainerOmap = 8;
inline constexpr std::uint64_t kContainerOmapTree = 9;
inline constexpr std::uint64_t kVolumeSuperblock = 10;
inline constexpr std::uint64_t kVolumeOmap = 11;
inline constexpr std::uint64_t kVolumeOmapTree = 12;
inline constexpr std::uint64_t kFsRootBlock = 13;     // fs tree nodes: 13 and up
inline constexpr std::uint64_t kFirstDataBlock = 64;  // free for a test's file data
inline constexpr std::uint64_t kVolumeOid = 1026;
inline constexpr std::uint64_t kFsRootOid = 1028;  // further fs nodes: 1029 and up

using Bytes = std::vector<std::uint8_t>;

struct Image {
    std::uint32_t block_size = kBlockSize;
    Bytes bytes;

    // Block n, growing the image as needed.
    std::span<std::uint8_t> block(std::uint64_t n);
    // Stores the Fletcher-64 value of block n in its first 8 bytes.
    void seal(std::uint64_t n);
};

// The 32-byte object header.
void put_header(std::span<std::uint8_t> object, std::uint64_t oid, std::uint64_t xid, std::uint32_t type);
std::uint64_t fletcher64(std::span<const std::uint8_t> object);

struct NxFields {
    std::uint64_t xid = 1;
    std::uint32_t type = 0x80000001;  // OBJECT_TYPE_NX_SUPERBLOCK, ephemeral
    std::uint32_t magic = 0x4253584E;
    std::uint32_t block_size = kBlockSize;
    std::uint64_t block_count = 0;  // 0: the image's size in blocks
    std::uint32_t xp_desc_blocks = kCheckpointBlocks;
    std::uint64_t xp_desc_base = kCheckpointBase;
    std::uint64_t omap_oid = kContainerOmap;
    std::uint32_t max_file_systems = 100;
    std::vector<std::uint64_t> fs_oids{kVolumeOid};
};
// Writes and seals a container superblock into block `n`.
void write_nxsb(Image& image, std::uint64_t n, const NxFields& fields);

struct ApsbFields {
    std::uint32_t magic = 0x42535041;
    std::uint64_t omap_oid = kVolumeOmap;
    std::uint64_t root_tree_oid = kFsRootOid;
    std::uint64_t num_files = 0;
    std::uint64_t num_directories = 0;
    std::uint64_t num_symlinks = 0;
    std::string name = "vol";  // bytes stored as given, NUL-padded to 256 bytes
    std::uint64_t xid = 1;
    std::uint64_t incompatible_features = 0x1;  // case-insensitive: hashed directory-record keys
    std::uint64_t fs_flags = 0x1;               // APFS_FS_UNENCRYPTED
};
void write_apsb(Image& image, std::uint64_t n, const ApsbFields& fields);

// One B-tree node. Keys are packed after the table of contents, values from the end of the value area
// backwards. Fixed-size nodes get 4-byte table entries; a root gets the 40-byte tree info.
struct NodeLayout {
    std::uint16_t flags = 0;  // 1 root, 2 leaf, 4 fixed
    std::uint16_t level = 0;
    std::vector<std::pair<Bytes, Bytes>> entries;
    std::uint32_t info_key_size = 0;
    std::uint32_t info_val_size = 0;
};
void write_node(Image& image, std::uint64_t n, const NodeLayout& layout);

struct OmapEntry {
    std::uint64_t oid = 0;
    std::uint64_t xid = 1;
    std::uint64_t paddr = 0;
    std::uint32_t flags = 0;
};
// An object-map object at `omap_block` whose tree is one fixed-size root leaf at `tree_block`.
void write_omap(Image& image, std::uint64_t omap_block, std::uint64_t tree_block,
                const std::vector<OmapEntry>& entries);

Bytes le_bytes(std::uint64_t v, std::size_t width);
Bytes omap_key(std::uint64_t oid, std::uint64_t xid);
Bytes omap_val(std::uint64_t paddr, std::uint32_t flags = 0, std::uint32_t size = 0);

// Filesystem-tree records.
struct FsRecord {
    Bytes key;
    Bytes value;
};
Bytes key_header(std::uint64_t oid, std::uint8_t type);
FsRecord inode_record(std::uint64_t id, std::uint16_t mode, std::uint64_t size, std::uint64_t private_id = 0,
                      std::uint64_t create_time = 0, std::uint64_t mod_time = 0);
FsRecord drec_record(std::uint64_t parent, const std::string& name, std::uint64_t file_id, std::uint16_t type);
// An extended attribute whose data is embedded in its record (XATTR_DATA_EMBEDDED).
FsRecord xattr_record(std::uint64_t oid, const std::string& name, const Bytes& data, std::uint16_t flags = 0x2);
FsRecord extent_record(std::uint64_t private_id, std::uint64_t logical, std::uint64_t length, std::uint64_t phys);
// An inode value with a data-stream extended field of `dstream_size` bytes (mode, owner and group set).
Bytes inode_value(std::uint64_t parent, std::uint64_t private_id, std::uint16_t mode, std::uint64_t uncompressed,
                  std::optional<std::uint64_t> dstream_size, std::uint64_t create_time = 0, std::uint64_t mod_time = 0);

inline constexpr std::uint16_t kDir = 0040755;
inline constexpr std::uint16_t kFile = 0100644;
inline constexpr std::uint16_t kLink = 0120755;
inline constexpr std::uint16_t kDtDir = 4, kDtReg = 8, kDtLnk = 10;

struct ContainerLayout {
    std::vector<FsRecord> records;  // sorted here by (oid, type), stable within one group
    std::size_t leaf_capacity = 0;  // 0: one root leaf; else leaves of at most this many records under an index root
    ApsbFields volume;
    NxFields container;
};
// Superblock, container omap, volume superblock, volume omap and the filesystem tree; the checkpoint
// area is left empty (zeros).
Image build_container(const ContainerLayout& layout);

}  // namespace apfstest
