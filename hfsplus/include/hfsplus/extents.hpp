#pragma once
// Fork data: a fork's first eight runs sit in its fork record, later runs in the extents-overflow file
// (TN1150 "Extents Overflow File"), keyed (file id, fork type, first fork block of the record's runs).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_source.hpp"
#include "common/sink.hpp"
#include "hfsplus/btree.hpp"
#include "hfsplus/error.hpp"
#include "hfsplus/volume_header.hpp"

namespace hfsplus::extents {

inline constexpr std::uint8_t kDataFork = 0x00;
inline constexpr std::uint8_t kResourceFork = 0xFF;
// Fork data is copied in pieces of at most this size, whatever the allocation block size (which may be
// up to 2 GiB): large enough that a read costs few system calls, small enough to keep memory flat.
inline constexpr std::size_t kReadPiece = 256 * 1024;

// The eight runs of the overflow record keyed exactly (file_id, fork_type, start_block), or none.
Result<std::optional<ExtentRecord>> lookup_overflow_extents(common::ByteSource& source,
                                                            const btree::BTreeHeader& extents_tree,
                                                            std::uint32_t file_id, std::uint8_t fork_type,
                                                            std::uint32_t start_block);

// The runs of a fork, in file order, until they cover its logical size or no overflow record continues
// them (the caller compares the coverage with what it needs).
Result<std::vector<ExtentDescriptor>> collect_fork_extents(common::ByteSource& source,
                                                           const btree::BTreeHeader& extents_tree, const ForkData& fork,
                                                           std::uint32_t file_id, std::uint8_t fork_type,
                                                           std::uint32_t block_size);

// Copies at most `budget` bytes of one run into the sink: straight into the sink's own memory when it
// offers it, else through `scratch`, sized to `scratch_size` bytes the first time it is needed.
Result<std::uint64_t> read_extent(common::ByteSource& source, const ExtentDescriptor& run, std::uint32_t block_size,
                                  std::uint64_t budget, std::vector<std::uint8_t>& scratch, std::size_t scratch_size,
                                  common::Sink& sink);

// Copies the first logical_size bytes of a data fork into the sink and returns that count. A fork larger
// than the volume, or whose runs cover less than its size, is refused before anything is written.
Result<std::uint64_t> read_fork_data(common::ByteSource& source, const VolumeHeader& volume,
                                     const btree::BTreeHeader& extents_tree, const ForkData& fork,
                                     std::uint32_t file_id, common::Sink& sink);

}  // namespace hfsplus::extents
