#pragma once
// Copying a file's bytes out of its extents into a sink, one block-sized chunk at a time.

#include <cstdint>
#include <span>

#include "apfs/catalog.hpp"
#include "apfs/error.hpp"
#include "common/byte_source.hpp"
#include "common/sink.hpp"

namespace apfs::extents {

// Writes exactly `size` bytes and returns that count. The extents must be in logical order without
// overlap, each beginning inside [0, size), together reaching `size`; holes (an extent at physical block 0,
// or a gap between extents) come out as zeros, so a sparse file may be larger than the image. Extents that
// cannot give the file (a short file, out of order, outside the image) are CorruptedData before anything
// is written. `block_size` must be non-zero.
Result<std::uint64_t> read_file_data(common::ByteSource& source, std::uint32_t block_size,
                                     std::span<const catalog::FileExtent> extents, std::uint64_t size,
                                     common::Sink& sink);

}  // namespace apfs::extents
