#pragma once
// Reading one entry's stored bytes out of the heap and decoding them by the entry's encoding.

#include <cstdint>

#include "common/byte_source.hpp"
#include "common/sink.hpp"
#include "pelm/error.hpp"
#include "pelm/toc.hpp"

namespace pelm::heap {

inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kZlib = "application/zlib";
inline constexpr std::string_view kXZlib = "application/x-zlib";
inline constexpr std::string_view kGzip = "application/x-gzip";
inline constexpr std::string_view kBzip2 = "application/x-bzip2";

// Writes the decoded data of `entry` to `out` and returns its length. An entry without data produces
// nothing. The stored bytes are streamed in pieces, so extraction to a file holds little in memory;
// on failure `out` may have received the data decoded so far. Data of any other length than the
// entry's declared size is Decompression; a stream is decoded no further than one byte past that size.
Result<std::uint64_t> read_entry(common::ByteSource& source, std::uint64_t heap_start, const toc::XarFile& entry,
                                 common::Sink& out);

// A stored ("application/octet-stream") entry holds exactly its declared size; any other length is
// Decompression, whichever road reads it.
Result<void> check_stored_length(const toc::XarFileData& data, const toc::XarFile& entry);

// The decoder of "application/x-bzip2": this reader is built without bzip2 and refuses every input.
Result<std::uint64_t> bzip2_decode(std::span<const std::uint8_t> stored, common::Sink& out);

}  // namespace pelm::heap
