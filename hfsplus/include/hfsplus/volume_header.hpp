#pragma once
// The HFS+/HFSX volume header (TN1150 "Volume Header", 512 bytes at byte 1024 of the volume) and the
// fork records it and the catalog's file records are made of.

#include <array>
#include <cstdint>

#include "common/byte_source.hpp"
#include "common/endian.hpp"
#include "hfsplus/error.hpp"

namespace hfsplus {

inline constexpr std::uint64_t kVolumeHeaderOffset = 1024;
inline constexpr std::size_t kVolumeHeaderSize = 512;
inline constexpr std::uint16_t kSignatureHfsPlus = 0x482B;  // "H+"
inline constexpr std::uint16_t kSignatureHfsx = 0x4858;     // "HX"
// TN1150 allows any power of two from 512 bytes up; smaller or odd sizes would make every block address
// meaningless, so they are refused when the volume is opened.
inline constexpr std::uint32_t kMinBlockSize = 512;

// One contiguous run of allocation blocks.
struct ExtentDescriptor {
    std::uint32_t start_block = 0;
    std::uint32_t block_count = 0;  // 0: the descriptor is unused
};

inline constexpr std::size_t kExtentsPerRecord = 8;
using ExtentRecord = std::array<ExtentDescriptor, kExtentsPerRecord>;
inline constexpr std::size_t kExtentRecordSize = 64;
inline constexpr std::size_t kForkDataSize = 80;

// HFSPlusForkData: a fork's length and its first eight runs; later runs live in the extents-overflow file.
struct ForkData {
    std::uint64_t logical_size = 0;
    std::uint32_t clump_size = 0;
    std::uint32_t total_blocks = 0;
    ExtentRecord extents{};
};

// Decodes eight descriptors from 64 bytes the caller has already bounds-checked.
ExtentRecord parse_extent_record(common::Bytes bytes);
// Decodes an 80-byte fork record; fails with the short-read I/O error when fewer bytes are given.
Result<ForkData> parse_fork_data(common::Bytes bytes);

struct VolumeHeader {
    std::uint16_t signature = 0;
    std::uint16_t version = 0;
    std::uint32_t attributes = 0;
    std::uint32_t last_mounted_version = 0;
    std::uint32_t journal_info_block = 0;
    std::uint32_t create_date = 0;
    std::uint32_t modify_date = 0;
    std::uint32_t backup_date = 0;
    std::uint32_t checked_date = 0;
    std::uint32_t file_count = 0;
    std::uint32_t folder_count = 0;
    std::uint32_t block_size = 0;
    std::uint32_t total_blocks = 0;
    std::uint32_t free_blocks = 0;
    std::uint32_t next_allocation = 0;
    std::uint32_t rsrc_clump_size = 0;
    std::uint32_t data_clump_size = 0;
    std::uint32_t next_catalog_id = 0;
    std::uint32_t write_count = 0;
    std::uint64_t encodings_bitmap = 0;
    std::array<std::uint32_t, 8> finder_info{};
    ForkData allocation_file;
    ForkData extents_file;
    ForkData catalog_file;
    ForkData attributes_file;
    ForkData startup_file;
    bool is_hfsx = false;  // follows the signature alone

    // Reads and checks the header at byte 1024: signature, version (4 or 5) and block size (a power of
    // two of at least 512).
    static Result<VolumeHeader> parse(common::ByteSource& source);
    // The same checks over the 512 header bytes themselves.
    static Result<VolumeHeader> parse_bytes(common::Bytes header);

    // Bytes the volume claims: total_blocks x block_size.
    std::uint64_t volume_bytes() const { return std::uint64_t{total_blocks} * block_size; }
};

}  // namespace hfsplus
