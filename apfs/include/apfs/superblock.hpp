#pragma once
// The container superblock (nx_superblock_t), the volume superblock (apfs_superblock_t), and the choice of
// the newest valid checkpoint. Only the fields the reader relies on are documented; the others are kept
// as stored so that a caller can show them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "apfs/error.hpp"
#include "apfs/object.hpp"
#include "common/byte_source.hpp"

namespace apfs::superblock {

inline constexpr std::uint32_t kNxMagic = 0x4253584E;    // "NXSB"
inline constexpr std::uint32_t kApfsMagic = 0x42535041;  // "APSB"
// Block 0 is always read at the default size first: the block size is only known once it is parsed.
inline constexpr std::uint32_t kDefaultBlockSize = 4096;
// NX_MINIMUM_BLOCK_SIZE and NX_MAXIMUM_BLOCK_SIZE of the APFS reference; sizes are powers of two. Every
// later read allocates one block, so a size outside this range is refused before anything of that size is
// allocated.
inline constexpr std::uint32_t kMinBlockSize = 4096;
inline constexpr std::uint32_t kMaxBlockSize = 65536;
// The top bit of nx_xp_desc_blocks flags a non-contiguous checkpoint descriptor area; the rest is the count.
inline constexpr std::uint32_t kXpDescNonContiguous = 0x80000000;
// How much of a contiguous checkpoint descriptor area is searched. The area holds checkpoint maps and
// superblock copies only: macOS gives small containers 8 blocks, and even a container of many terabytes
// needs a few hundred. 256 MiB is far beyond that and keeps a hostile 31-bit count from reading a whole
// large image (one block read per block of it) before the volume opens.
inline constexpr std::uint64_t kMaxCheckpointAreaBytes = std::uint64_t{256} << 20;
// NX_INCOMPAT_FUSION: the container spans a solid-state and a rotating device; only one is in the image.
inline constexpr std::uint64_t kNxIncompatFusion = 0x100;
// Volume incompatible features (apfs_incompatible_features) and flags (apfs_fs_flags) the reader acts on.
inline constexpr std::uint64_t kApfsIncompatCaseInsensitive = 0x1;
inline constexpr std::uint64_t kApfsIncompatNormalizationInsensitive = 0x8;
inline constexpr std::uint64_t kApfsIncompatSealedVolume = 0x20;
inline constexpr std::uint64_t kApfsFsUnencrypted = 0x1;
// NX_MAX_FILE_SYSTEMS: the volume slots that a container superblock can hold.
inline constexpr std::uint32_t kMaxVolumeSlots = 100;
inline constexpr std::size_t kVolumeNameSize = 256;
inline constexpr std::size_t kApfsSuperblockSize = 960;

struct NxSuperblock {
    object::ObjectHeader header;
    std::uint32_t magic = 0;
    std::uint32_t block_size = 0;
    std::uint64_t block_count = 0;
    std::uint64_t features = 0;
    std::uint64_t readonly_compatible_features = 0;
    std::uint64_t incompatible_features = 0;
    std::array<std::uint8_t, 16> uuid{};
    std::uint64_t next_oid = 0;
    std::uint64_t next_xid = 0;
    std::uint32_t xp_desc_blocks = 0;  // count of checkpoint descriptor blocks; top bit: non-contiguous
    std::uint32_t xp_data_blocks = 0;
    std::uint64_t xp_desc_base = 0;  // physical block of the first descriptor block
    std::uint64_t xp_data_base = 0;
    std::uint32_t xp_desc_next = 0;
    std::uint32_t xp_data_next = 0;
    std::uint32_t xp_desc_index = 0;
    std::uint32_t xp_desc_len = 0;
    std::uint32_t xp_data_index = 0;
    std::uint32_t xp_data_len = 0;
    std::uint64_t spaceman_oid = 0;
    std::uint64_t omap_oid = 0;  // physical block of the container object map
    std::uint64_t reaper_oid = 0;
    std::uint32_t max_file_systems = 0;
    std::vector<std::uint64_t> fs_oids;  // min(max_file_systems, 100) slots, zeros (empty slots) kept

    // Header, magic test, then the fields in offset order; the checksum is not tested here.
    static Result<NxSuperblock> parse(common::Bytes bytes);
};

struct ApfsSuperblock {
    object::ObjectHeader header;
    std::uint32_t magic = 0;
    std::uint32_t fs_index = 0;
    std::uint64_t features = 0;
    std::uint64_t readonly_compatible_features = 0;
    std::uint64_t incompatible_features = 0;
    std::uint64_t unmount_time = 0;
    std::uint64_t fs_reserve_block_count = 0;
    std::uint64_t fs_quota_block_count = 0;
    std::uint64_t fs_alloc_count = 0;
    std::uint32_t root_tree_type = 0;
    std::uint32_t extentref_tree_type = 0;
    std::uint32_t snap_meta_tree_type = 0;
    std::uint64_t omap_oid = 0;       // physical block of the volume object map
    std::uint64_t root_tree_oid = 0;  // virtual id of the filesystem tree's root node
    std::uint64_t extentref_tree_oid = 0;
    std::uint64_t snap_meta_tree_oid = 0;
    std::uint64_t revert_to_xid = 0;
    std::uint64_t revert_to_sblock_oid = 0;
    std::uint64_t next_obj_id = 0;
    std::uint64_t num_files = 0;
    std::uint64_t num_directories = 0;
    std::uint64_t num_symlinks = 0;
    std::uint64_t num_other_fsobjects = 0;
    std::uint64_t num_snapshots = 0;
    std::uint64_t total_blocks_alloced = 0;
    std::uint64_t total_blocks_freed = 0;
    std::array<std::uint8_t, 16> vol_uuid{};
    std::uint64_t last_mod_time = 0;
    std::uint64_t fs_flags = 0;
    std::string volume_name;  // up to the first NUL, invalid UTF-8 replaced by U+FFFD

    static Result<ApfsSuperblock> parse(common::Bytes bytes);
};

// The container superblock of block 0, its checksum verified (before its magic: data that is not APFS at
// all reads as a checksum failure), re-read at its own block size when that is not 4096.
Result<NxSuperblock> read_nxsb(common::ByteSource& source);

// The valid container superblock of the checkpoint descriptor area with the greatest transaction id
// above block 0's, or a copy of block 0's. Damaged, foreign and missing blocks, and candidates claiming
// another block size than block 0, are passed over; a non-contiguous area is not searched.
Result<NxSuperblock> find_latest_nxsb(common::ByteSource& source, const NxSuperblock& block0);

}  // namespace apfs::superblock
