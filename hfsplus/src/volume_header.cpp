/*
 * Decodes the big-endian HFS+ volume header and the fork and extent records it embeds. parse reads
 * whatever part of the header the source holds at its fixed offset, and parse_bytes validates in
 * stages (signature, then version, then full length), so the most telling error comes first. The
 * five special-file forks are decoded with parse_fork_data, which uses parse_extent_record for the
 * inline runs; the block size is checked last.
 */
#include "hfsplus/volume_header.hpp"

#include <fmt/format.h>

namespace hfsplus {

using common::be16;
using common::be32;
using common::be64;

// Each descriptor takes 8 bytes, start block then block count; the caller must supply
// kExtentsPerRecord descriptors' worth of bytes.
ExtentRecord parse_extent_record(common::Bytes bytes) {
    ExtentRecord out{};
    for (std::size_t i = 0; i < kExtentsPerRecord; ++i) {
        out[i].start_block = be32(bytes, 8 * i);
        out[i].block_count = be32(bytes, 8 * i + 4);
    }
    return out;
}

Result<ForkData> parse_fork_data(common::Bytes bytes) {
    // A short buffer is reported as a short read, the same as a truncated image.
    if (bytes.size() < kForkDataSize) return std::unexpected(HfsPlusError::io(common::short_read()));
    ForkData fork;
    fork.logical_size = be64(bytes, 0);
    fork.clump_size = be32(bytes, 8);
    fork.total_blocks = be32(bytes, 12);
    fork.extents = parse_extent_record(bytes.subspan(16, kExtentRecordSize));
    return fork;
}

namespace {
// v & (v - 1) clears the lowest set bit, so it is zero only for a single bit, e.g. 4096 & 4095 =
// 0.
bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
}  // namespace

Result<VolumeHeader> VolumeHeader::parse_bytes(common::Bytes b) {
    // The signature is judged on its own first, so a classic HFS or foreign volume is named as such
    // even when the rest of the header is missing.
    if (b.size() < 2) return std::unexpected(HfsPlusError::io(common::short_read()));
    VolumeHeader h;
    h.signature = be16(b, 0);
    if (h.signature != kSignatureHfsPlus && h.signature != kSignatureHfsx)
        return std::unexpected(HfsPlusError::invalid_signature(h.signature));
    h.is_hfsx = h.signature == kSignatureHfsx;
    if (b.size() < 4) return std::unexpected(HfsPlusError::io(common::short_read()));
    h.version = be16(b, 2);
    // Masking the low bit accepts versions 4 and 5 alone; e.g. 5 & ~1 = 4, while 6 & ~1 = 6 is
    // refused.
    if ((h.version & ~1u) != 4) return std::unexpected(HfsPlusError::unsupported_version(h.version));
    if (b.size() < kVolumeHeaderSize) return std::unexpected(HfsPlusError::io(common::short_read()));

    h.attributes = be32(b, 4);
    h.last_mounted_version = be32(b, 8);
    h.journal_info_block = be32(b, 12);
    h.create_date = be32(b, 16);
    h.modify_date = be32(b, 20);
    h.backup_date = be32(b, 24);
    h.checked_date = be32(b, 28);
    h.file_count = be32(b, 32);
    h.folder_count = be32(b, 36);
    h.block_size = be32(b, 40);
    h.total_blocks = be32(b, 44);
    h.free_blocks = be32(b, 48);
    h.next_allocation = be32(b, 52);
    h.rsrc_clump_size = be32(b, 56);
    h.data_clump_size = be32(b, 60);
    h.next_catalog_id = be32(b, 64);
    h.write_count = be32(b, 68);
    h.encodings_bitmap = be64(b, 72);
    for (std::size_t i = 0; i < h.finder_info.size(); ++i) h.finder_info[i] = be32(b, 80 + 4 * i);
    // The forks follow the fixed fields in this order: allocation, extents, catalog, attributes
    // and startup file.
    ForkData* forks[] = {&h.allocation_file, &h.extents_file, &h.catalog_file, &h.attributes_file, &h.startup_file};
    for (std::size_t i = 0; i < 5; ++i) {
        auto fork = parse_fork_data(b.subspan(112 + kForkDataSize * i, kForkDataSize));
        if (!fork) return std::unexpected(fork.error());
        *forks[i] = *fork;
    }
    // Checked after all fields are decoded, so a bad block size is reported even when the other
    // fields are intact.
    if (h.block_size < kMinBlockSize || !is_power_of_two(h.block_size))
        return std::unexpected(HfsPlusError::corrupted_data(fmt::format("invalid block size: {}", h.block_size)));
    return h;
}

Result<VolumeHeader> VolumeHeader::parse(common::ByteSource& source) {
    // Read what the source has of the header, so that a short source still reports a wrong signature
    // before it reports the missing bytes.
    std::uint8_t buffer[kVolumeHeaderSize];
    std::uint64_t have = 0;
    // If the source ends before the header offset, have stays 0 and parse_bytes reports a short
    // read; otherwise at most kVolumeHeaderSize bytes are read.
    if (source.size() > kVolumeHeaderOffset)
        have = std::min<std::uint64_t>(source.size() - kVolumeHeaderOffset, kVolumeHeaderSize);
    if (have > 0) {
        if (auto r = source.read_exact_at(kVolumeHeaderOffset, std::span(buffer, static_cast<std::size_t>(have))); !r)
            return std::unexpected(HfsPlusError::io(r.error()));
    }
    return parse_bytes(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(have)));
}

}  // namespace hfsplus
