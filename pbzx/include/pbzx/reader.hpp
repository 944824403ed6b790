#pragma once
// PbzxReader: decodes a whole PBZX stream, one task per chunk on the process-wide pool.
//
// The chunk headers are read first, on the calling thread; every compressed size is checked against
// what the source still holds before anything is allocated for it. The decoded stream is then allocated
// in rounds, each no larger than the bytes decoded before it justify (a floor aside), and each task
// decodes its chunk straight into its own slice, which is also that chunk's output window: a chunk that
// produces more than it declared is stopped after one byte too many, so a small chunk posing as 10 bytes
// cannot inflate to hundreds of megabytes, and a chunk declaring more than its round allows is decoded
// alone into output that grows as it decodes, so a declared size is never allocated on trust.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_source.hpp"
#include "pbzx/buffer.hpp"
#include "pbzx/error.hpp"
#include "pbzx/format.hpp"

namespace pbzx {

class PbzxReader {
public:
    // Opens a PBZX file read-only and reads its header.
    static Result<PbzxReader> open(const std::string& path);
    // Reads the 12-byte header from the start of `source`: a source shorter than that is the short-read
    // I/O error whatever its first bytes, and only a full header is checked for "pbzx".
    static Result<PbzxReader> create(std::unique_ptr<common::ByteSource> source);

    std::uint64_t flags() const { return flags_; }
    std::uint64_t position() const { return position_; }
    // The stream as stored: the size of its source.
    std::uint64_t stored_size() const { return source_->size(); }

    // Reads the chunk headers after the current position (without the data). The list ends where fewer
    // than 8 bytes remain, or at a header whose two sizes are 0.
    Result<std::vector<ChunkHeader>> read_chunk_headers();

    // Every remaining chunk, decoded in parallel and joined in stream order; on failure the error of the
    // first failing chunk in stream order, and no output. `first_round_size` replaces the output
    // allocated before anything is decoded (by default two 16 MiB chunks per pool thread).
    Result<ByteBuffer> decompress_parallel(std::optional<std::uint64_t> first_round_size = std::nullopt);

private:
    PbzxReader(std::unique_ptr<common::ByteSource> source, std::uint64_t flags)
        : source_(std::move(source)), flags_(flags) {}

    std::unique_ptr<common::ByteSource> source_;
    std::uint64_t flags_ = 0;
    std::uint64_t position_ = kStreamHeaderSize;
};

// Decodes one chunk whose data is `data` into `out`, which must be exactly the declared uncompressed
// size. A stored chunk (equal sizes) is copied unexamined; an xz chunk must be one complete xz stream
// that yields exactly out.size() bytes.
Result<void> decompress_chunk_into(const ChunkHeader& chunk, std::span<const std::uint8_t> data,
                                   std::span<std::uint8_t> out);

// The same into a new buffer, for callers that decode a single chunk.
Result<ByteBuffer> decompress_chunk(const ChunkHeader& chunk, std::span<const std::uint8_t> data);

}  // namespace pbzx
