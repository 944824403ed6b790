#pragma once
// Copying a file's bytes out of its extents into a sink, one block-sized chunk at a time.

#include <cstdint>
#include <span>

#include "apfs/catalog.hpp"
#include "apfs/error.hpp"
#include "common/byte_source.hpp"
#include "common/sink.hpp"

namespace apfs::extents {

// Writes up to `size` bytes and returns how many were written. Extents follow one another in list order;
// holes (an extent at physical block 0, or a logical offset beyond what has been written) come out as
// zeros. Extents holding fewer bytes than `size` give a shorter result, never padding. Encrypted content
// comes out as stored. `block_size` must be non-zero.
Result<std::uint64_t> read_file_data(common::ByteSource& source, std::uint32_t block_size,
                                     std::span<const catalog::FileExtent> extents, std::uint64_t size,
                                     common::Sink& sink);

}  // namespace apfs::extents
