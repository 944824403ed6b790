#include "hfsplus/extents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace hfsplus::extents {

using common::be16;
using common::be32;

namespace {

// Key length, fork type, pad, file id, start block.
constexpr std::size_t kExtentKeySize = 12;

Ordering compare_u32(std::uint32_t a, std::uint32_t b) {
    return a < b ? Ordering::Less : (a > b ? Ordering::Greater : Ordering::Equal);
}

std::uint64_t blocks_for(std::uint64_t bytes, std::uint32_t block_size) {
    return bytes / block_size + (bytes % block_size != 0 ? 1 : 0);
}

}  // namespace

Result<std::optional<ExtentRecord>> lookup_overflow_extents(common::ByteSource& source,
                                                            const btree::BTreeHeader& extents_tree,
                                                            std::uint32_t file_id, std::uint8_t fork_type,
                                                            std::uint32_t start_block) {
    // TN1150 orders extent keys by file id, then fork type, then start block.
    auto compare = [=](common::Bytes record) {
        if (record.size() < kExtentKeySize) return Ordering::Less;
        if (auto o = compare_u32(be32(record, 4), file_id); o != Ordering::Equal) return o;
        if (auto o = compare_u32(record[2], fork_type); o != Ordering::Equal) return o;
        return compare_u32(be32(record, 8), start_block);
    };
    auto found = btree::search_btree(source, extents_tree, compare);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<ExtentRecord>{};
    auto bytes = (*found)->leaf.record_data((*found)->index);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() < 2 || bytes->size() < std::size_t{be16(*bytes, 0)} + 2 + kExtentRecordSize)
        return std::unexpected(HfsPlusError::invalid_btree("extent record too short"));
    const std::size_t at = std::size_t{be16(*bytes, 0)} + 2;
    return std::optional<ExtentRecord>(parse_extent_record(bytes->subspan(at, kExtentRecordSize)));
}

Result<std::vector<ExtentDescriptor>> collect_fork_extents(common::ByteSource& source,
                                                           const btree::BTreeHeader& extents_tree, const ForkData& fork,
                                                           std::uint32_t file_id, std::uint8_t fork_type,
                                                           std::uint32_t block_size) {
    const std::uint64_t needed = blocks_for(fork.logical_size, block_size);
    std::vector<ExtentDescriptor> runs;
    std::uint64_t covered = 0;
    for (const auto& e : fork.extents) {
        if (e.block_count == 0 || covered >= needed) break;
        runs.push_back(e);
        covered += e.block_count;
    }
    if (covered >= needed) return runs;

    // The first overflow record starts after all eight inline runs, counting any that follow an unused one.
    std::uint64_t next_start = 0;
    for (const auto& e : fork.extents) next_start += e.block_count;
    // Every round adds at least one block (a record that adds none is refused) and the keys sought grow,
    // so the loop ends within the fork's block count and never meets one record twice.
    while (covered < needed) {
        if (next_start > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(
                HfsPlusError::corrupted_data(fmt::format("runs of file {} pass the 2^32 block limit", file_id)));
        const auto start = static_cast<std::uint32_t>(next_start);
        auto record = lookup_overflow_extents(source, extents_tree, file_id, fork_type, start);
        if (!record) return std::unexpected(record.error());
        if (!*record) break;
        if ((**record)[0].block_count == 0)
            return std::unexpected(HfsPlusError::invalid_btree(
                fmt::format("overflow extent record of file {} at block {} adds no blocks", file_id, start)));
        for (const auto& e : **record) {
            if (e.block_count == 0 || covered >= needed) break;
            runs.push_back(e);
            covered += e.block_count;
            next_start += e.block_count;
        }
    }
    return runs;
}

Result<std::uint64_t> read_extent(common::ByteSource& source, const ExtentDescriptor& run, std::uint32_t block_size,
                                  std::uint64_t budget, std::vector<std::uint8_t>& scratch, std::size_t scratch_size,
                                  common::Sink& sink) {
    // 32-bit by 32-bit products: no overflow in 64 bits, and position + length stays below 2^64.
    const std::uint64_t position = std::uint64_t{run.start_block} * block_size;
    const std::uint64_t length = std::min(std::uint64_t{run.block_count} * block_size, budget);
    std::uint64_t done = 0;
    // A sink that offers its own memory gets the whole run read into it at once, without the scratch copy.
    if (length <= SIZE_MAX) {
        if (auto place = sink.direct(static_cast<std::size_t>(length)); !place.empty()) {
            if (auto r = source.read_exact_at(position, place); !r) return std::unexpected(HfsPlusError::io(r.error()));
            sink.commit(place.size());
            return length;
        }
    }
    if (scratch.size() < std::max<std::size_t>(scratch_size, 1)) scratch.resize(std::max<std::size_t>(scratch_size, 1));
    while (done < length) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), length - done));
        auto buffer = std::span(scratch).first(piece);
        if (auto r = source.read_exact_at(position + done, buffer); !r)
            return std::unexpected(HfsPlusError::io(r.error()));
        if (auto r = sink.write(buffer); !r) return std::unexpected(HfsPlusError::io(r.error()));
        done += piece;
    }
    return done;
}

Result<std::uint64_t> read_fork_data(common::ByteSource& source, const VolumeHeader& volume,
                                     const btree::BTreeHeader& extents_tree, const ForkData& fork,
                                     std::uint32_t file_id, common::Sink& sink) {
    const std::uint64_t size = fork.logical_size;
    if (size == 0) return 0;
    // No fork can hold more than the volume, nor more than the image really has; refusing here keeps a
    // hostile size (and runs that overlap to reach it) from producing more bytes than the image holds.
    const std::uint64_t capacity = std::min(volume.volume_bytes(), source.size());
    if (size > capacity)
        return std::unexpected(
            HfsPlusError::corrupted_data(fmt::format("fork size {} exceeds the volume's {} bytes", size, capacity)));

    auto runs = collect_fork_extents(source, extents_tree, fork, file_id, kDataFork, volume.block_size);
    if (!runs) return std::unexpected(runs.error());
    std::uint64_t covered_blocks = 0;
    for (const auto& r : *runs) covered_blocks += r.block_count;
    if (covered_blocks < blocks_for(size, volume.block_size))
        return std::unexpected(HfsPlusError::corrupted_data(
            fmt::format("fork data ends early: {} of {} bytes", covered_blocks * volume.block_size, size)));

    // Only a sink without memory of its own to offer needs the scratch buffer.
    std::vector<std::uint8_t> scratch;
    const auto scratch_size = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, size));
    std::uint64_t done = 0;
    for (const auto& run : *runs) {
        if (done >= size) break;
        auto n = read_extent(source, run, volume.block_size, size - done, scratch, scratch_size, sink);
        if (!n) return std::unexpected(n.error());
        done += *n;
    }
    return done;
}

}  // namespace hfsplus::extents
