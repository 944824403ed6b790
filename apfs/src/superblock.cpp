#include "apfs/superblock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "apfs/fletcher.hpp"
#include "common/checked.hpp"
#include "cursor.hpp"
#include "common/utf8.hpp"

namespace apfs::superblock {

namespace {

template <std::size_t N>
Result<void> copy_bytes(Cursor& c, std::array<std::uint8_t, N>& out) {
    auto b = c.bytes(N);
    if (!b) return std::unexpected(b.error());
    std::copy(b->begin(), b->end(), out.begin());
    return {};
}

bool block_size_accepted(std::uint32_t size) {
    return size >= kMinBlockSize && size <= kMaxBlockSize && (size & (size - 1)) == 0;
}

Result<std::vector<std::uint8_t>> read_prefix(common::ByteSource& source, std::uint32_t length) {
    auto bytes = common::read_vector_at(source, 0, length);
    if (!bytes) return std::unexpected(ApfsError::io(std::move(bytes.error())));
    return std::move(*bytes);
}

Result<NxSuperblock> read_verified(common::ByteSource& source, std::uint32_t length) {
    auto bytes = read_prefix(source, length);
    if (!bytes) return std::unexpected(bytes.error());
    if (!fletcher::verify_object(*bytes)) return std::unexpected(ApfsError::invalid_checksum());
    return NxSuperblock::parse(*bytes);
}

}  // namespace

Result<NxSuperblock> NxSuperblock::parse(common::Bytes bytes) {
    NxSuperblock sb;
    APFS_TRY_INTO(sb.header, object::ObjectHeader::parse(bytes));
    Cursor c(bytes, object::kObjectHeaderSize);
    APFS_TRY_INTO(sb.magic, c.u32());
    if (sb.magic != kNxMagic) return std::unexpected(ApfsError::invalid_magic(sb.magic));
    APFS_TRY_INTO(sb.block_size, c.u32());
    APFS_TRY_INTO(sb.block_count, c.u64());
    APFS_TRY_INTO(sb.features, c.u64());
    APFS_TRY_INTO(sb.readonly_compatible_features, c.u64());
    APFS_TRY_INTO(sb.incompatible_features, c.u64());
    if (auto r = copy_bytes(c, sb.uuid); !r) return std::unexpected(r.error());
    APFS_TRY_INTO(sb.next_oid, c.u64());
    APFS_TRY_INTO(sb.next_xid, c.u64());
    APFS_TRY_INTO(sb.xp_desc_blocks, c.u32());
    APFS_TRY_INTO(sb.xp_data_blocks, c.u32());
    APFS_TRY_INTO(sb.xp_desc_base, c.u64());
    APFS_TRY_INTO(sb.xp_data_base, c.u64());
    APFS_TRY_INTO(sb.xp_desc_next, c.u32());
    APFS_TRY_INTO(sb.xp_data_next, c.u32());
    APFS_TRY_INTO(sb.xp_desc_index, c.u32());
    APFS_TRY_INTO(sb.xp_desc_len, c.u32());
    APFS_TRY_INTO(sb.xp_data_index, c.u32());
    APFS_TRY_INTO(sb.xp_data_len, c.u32());
    APFS_TRY_INTO(sb.spaceman_oid, c.u64());
    APFS_TRY_INTO(sb.omap_oid, c.u64());
    APFS_TRY_INTO(sb.reaper_oid, c.u64());
    if (auto r = c.skip(4); !r) return std::unexpected(r.error());  // nx_test_type
    APFS_TRY_INTO(sb.max_file_systems, c.u32());
    const std::uint32_t slots = std::min(sb.max_file_systems, kMaxVolumeSlots);
    sb.fs_oids.reserve(slots);
    for (std::uint32_t i = 0; i < slots; ++i) {
        std::uint64_t oid = 0;
        APFS_TRY_INTO(oid, c.u64());
        sb.fs_oids.push_back(oid);
    }
    return sb;
}

Result<ApfsSuperblock> ApfsSuperblock::parse(common::Bytes bytes) {
    ApfsSuperblock sb;
    APFS_TRY_INTO(sb.header, object::ObjectHeader::parse(bytes));
    Cursor c(bytes, object::kObjectHeaderSize);
    APFS_TRY_INTO(sb.magic, c.u32());
    if (sb.magic != kApfsMagic) return std::unexpected(ApfsError::invalid_magic(sb.magic));
    APFS_TRY_INTO(sb.fs_index, c.u32());
    APFS_TRY_INTO(sb.features, c.u64());
    APFS_TRY_INTO(sb.readonly_compatible_features, c.u64());
    APFS_TRY_INTO(sb.incompatible_features, c.u64());
    APFS_TRY_INTO(sb.unmount_time, c.u64());
    APFS_TRY_INTO(sb.fs_reserve_block_count, c.u64());
    APFS_TRY_INTO(sb.fs_quota_block_count, c.u64());
    APFS_TRY_INTO(sb.fs_alloc_count, c.u64());
    if (auto r = c.skip(20); !r) return std::unexpected(r.error());  // wrapped_meta_crypto_state_t
    APFS_TRY_INTO(sb.root_tree_type, c.u32());
    APFS_TRY_INTO(sb.extentref_tree_type, c.u32());
    APFS_TRY_INTO(sb.snap_meta_tree_type, c.u32());
    APFS_TRY_INTO(sb.omap_oid, c.u64());
    APFS_TRY_INTO(sb.root_tree_oid, c.u64());
    APFS_TRY_INTO(sb.extentref_tree_oid, c.u64());
    APFS_TRY_INTO(sb.snap_meta_tree_oid, c.u64());
    APFS_TRY_INTO(sb.revert_to_xid, c.u64());
    APFS_TRY_INTO(sb.revert_to_sblock_oid, c.u64());
    APFS_TRY_INTO(sb.next_obj_id, c.u64());
    APFS_TRY_INTO(sb.num_files, c.u64());
    APFS_TRY_INTO(sb.num_directories, c.u64());
    APFS_TRY_INTO(sb.num_symlinks, c.u64());
    APFS_TRY_INTO(sb.num_other_fsobjects, c.u64());
    APFS_TRY_INTO(sb.num_snapshots, c.u64());
    APFS_TRY_INTO(sb.total_blocks_alloced, c.u64());
    APFS_TRY_INTO(sb.total_blocks_freed, c.u64());
    if (auto r = copy_bytes(c, sb.vol_uuid); !r) return std::unexpected(r.error());
    APFS_TRY_INTO(sb.last_mod_time, c.u64());
    APFS_TRY_INTO(sb.fs_flags, c.u64());
    if (auto r = c.skip(48); !r) return std::unexpected(r.error());      // apfs_formatted_by
    if (auto r = c.skip(8 * 48); !r) return std::unexpected(r.error());  // apfs_modified_by[8]
    common::Bytes name;
    APFS_TRY_INTO(name, c.bytes(kVolumeNameSize));
    const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
    sb.volume_name = common::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(name.data()), static_cast<std::size_t>(end - name.begin())));
    return sb;
}

namespace {

// A container with blocks larger than 4096 bytes checksums its whole block, so its first 4096 bytes never
// verify on their own. When they fail but still carry the container magic and a larger block size, block 0
// is read again at that size and must verify there; anything else stays a checksum failure.
std::optional<std::uint32_t> larger_block_size(common::Bytes prefix) {
    if (prefix.size() < 40 || common::le32(prefix, 32) != kNxMagic) return std::nullopt;
    const std::uint32_t size = common::le32(prefix, 36);
    if (size <= kDefaultBlockSize) return std::nullopt;
    return size;
}

ApfsError unsupported_block_size(std::uint32_t size) {
    return ApfsError::corrupted_data(fmt::format("unsupported block size: {}", size));
}

}  // namespace

Result<NxSuperblock> read_nxsb(common::ByteSource& source) {
    auto prefix = read_prefix(source, kDefaultBlockSize);
    if (!prefix) return std::unexpected(prefix.error());
    if (!fletcher::verify_object(*prefix)) {
        auto larger = larger_block_size(*prefix);
        if (!larger) return std::unexpected(ApfsError::invalid_checksum());
        if (!block_size_accepted(*larger)) return std::unexpected(unsupported_block_size(*larger));
        // The same bytes carry the block size, so the re-read block agrees with it.
        return read_verified(source, *larger);
    }
    auto first = NxSuperblock::parse(*prefix);
    if (!first) return std::unexpected(first.error());
    const std::uint32_t size = first->block_size;
    if (size == kDefaultBlockSize) return first;
    // Nothing of a size that cannot be used is allocated; below 8 bytes the re-read cannot verify, so the
    // smaller sizes are tested only once the re-read has passed its checksum.
    if (size > kDefaultBlockSize && !block_size_accepted(size)) return std::unexpected(unsupported_block_size(size));
    auto second = read_verified(source, size);
    if (!second) return std::unexpected(second.error());
    if (!block_size_accepted(second->block_size)) return std::unexpected(unsupported_block_size(second->block_size));
    return second;
}

// Bytes of the checkpoint descriptor area read at once while looking for the newest superblock.
constexpr std::uint64_t kCheckpointReadBytes = 1ull << 20;

Result<NxSuperblock> find_latest_nxsb(common::ByteSource& source, const NxSuperblock& block0) {
    const std::uint32_t bs = block0.block_size;
    if (!block_size_accepted(bs)) return block0;
    // A non-contiguous descriptor area is itself mapped by a B-tree (the reference leaves its layout to
    // the implementation); reading the masked count as contiguous blocks would scan unrelated data, so
    // block 0's superblock, which macOS keeps current, is used instead.
    if (block0.xp_desc_blocks & kXpDescNonContiguous) return block0;
    const std::uint64_t count =
        std::min<std::uint64_t>(block0.xp_desc_blocks & ~kXpDescNonContiguous, kMaxCheckpointAreaBytes / bs);
    std::optional<NxSuperblock> best;
    std::uint64_t best_xid = 0;
    auto consider = [&](std::span<const std::uint8_t> bytes) {
        if (!fletcher::verify_object(bytes)) return;
        auto header = object::ObjectHeader::parse(bytes);
        if (!header || header->type_code() != object::kTypeNxSuperblock) return;
        auto candidate = NxSuperblock::parse(bytes);
        // Every later read uses the chosen block size, and this candidate was only verified at block 0's:
        // one that claims another size describes a container laid out differently, so it is as good as
        // damaged.
        if (!candidate || candidate->block_size != bs) return;
        if (candidate->header.xid > best_xid) {
            best_xid = candidate->header.xid;
            best = std::move(*candidate);
        }
    };
    // The descriptor area is contiguous, so once one block lies past the end of the source every later one
    // does too; they would all be skipped as failed reads. Stopping there bounds the search by the source
    // as well. The area is read in pieces of many blocks: one read per block makes a large hostile area
    // cost seconds on a cold cache.
    const std::uint64_t blocks_per_read = std::max<std::uint64_t>(1, kCheckpointReadBytes / bs);
    std::vector<std::uint8_t> piece;
    for (std::uint64_t i = 0; i < count;) {
        auto block = common::checked_add<std::uint64_t>(block0.xp_desc_base, i);
        if (!block) break;
        auto offset = common::checked_mul<std::uint64_t>(*block, bs);
        if (!offset || !common::range_within(*offset, bs, source.size())) break;
        // As many whole blocks as remain in the area and in the source.
        const std::uint64_t in_source = (source.size() - *offset) / bs;
        const std::uint64_t n = std::min({blocks_per_read, count - i, in_source});
        piece.resize(static_cast<std::size_t>(n * bs));
        if (source.read_exact_at(*offset, piece)) {
            for (std::uint64_t k = 0; k < n; ++k)
                consider(std::span<const std::uint8_t>(piece).subspan(static_cast<std::size_t>(k * bs), bs));
        } else {
            // A failed read skips only the blocks that cannot be read.
            for (std::uint64_t k = 0; k < n; ++k)
                if (auto bytes = object::read_block(source, *block + k, bs)) consider(*bytes);
        }
        i += n;
    }
    if (best && best_xid > block0.header.xid) return std::move(*best);
    return block0;
}

}  // namespace apfs::superblock
