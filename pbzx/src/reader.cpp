#include "pbzx/reader.hpp"

#include <array>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "common/checked.hpp"
#include "common/codec.hpp"
#include "common/endian.hpp"
#include "common/pool.hpp"
#include "lzma_text.hpp"

namespace pbzx {

namespace {

PbzxError decode_failure(const ChunkHeader& chunk, const std::string& why) {
    return PbzxError::decompression(fmt::format("Failed to decompress chunk at offset {}: {}", chunk.offset, why));
}

PbzxError size_mismatch(const ChunkHeader& chunk, const std::string& got) {
    return PbzxError::invalid_chunk(
        chunk.offset, fmt::format("Decompressed size mismatch: expected {}, got {}", chunk.uncompressed_size, got));
}

// The decoder's statuses in the words liblzma's own tools use for them.
std::string failure_text(common::codec::Status status) {
    switch (status) {
        case common::codec::Status::CutShort: return "premature eof";
        case common::codec::Status::Corrupt: return lzma_text(LZMA_DATA_ERROR);
        case common::codec::Status::NotThisFormat: return lzma_text(LZMA_FORMAT_ERROR);
        case common::codec::Status::UnsupportedOptions: return lzma_text(LZMA_OPTIONS_ERROR);
        case common::codec::Status::Internal: return lzma_text(LZMA_PROG_ERROR);
        default: return std::string(common::codec::status_text(status));
    }
}

}  // namespace

Result<PbzxReader> PbzxReader::open(const std::string& path) {
    auto source = common::FileSource::open(path);
    if (!source) return std::unexpected(PbzxError::io(source.error()));
    return create(std::move(*source));
}

Result<PbzxReader> PbzxReader::create(std::unique_ptr<common::ByteSource> source) {
    std::array<std::uint8_t, kStreamHeaderSize> header{};
    if (auto r = source->read_exact_at(0, header); !r) return std::unexpected(PbzxError::io(r.error()));
    if (std::memcmp(header.data(), kPbzxMagic.data(), kPbzxMagic.size()) != 0)
        return std::unexpected(PbzxError::invalid_magic({header[0], header[1], header[2], header[3]}));
    return PbzxReader(std::move(source), common::be64(header, 4));
}

Result<std::vector<ChunkHeader>> PbzxReader::read_chunk_headers() {
    const std::uint64_t end = source_->size();
    std::vector<ChunkHeader> chunks;
    std::uint64_t pos = position_;
    for (;;) {
        // Fewer than 8 bytes where a header would start is the regular end of the stream.
        if (pos > end || end - pos < 8) break;
        std::array<std::uint8_t, kChunkHeaderSize> raw{};
        if (end - pos < kChunkHeaderSize) return std::unexpected(PbzxError::io(common::short_read()));
        if (auto r = source_->read_exact_at(pos, raw); !r) return std::unexpected(PbzxError::io(r.error()));
        pos += kChunkHeaderSize;
        ChunkHeader chunk{common::be64(raw, 0), common::be64(raw, 8), pos};
        if (chunk.uncompressed_size == 0 && chunk.compressed_size == 0) break;
        // Checked before any buffer exists for it: a hostile size costs nothing.
        if (chunk.compressed_size > end - pos) return std::unexpected(PbzxError::io(common::short_read()));
        pos += chunk.compressed_size;
        chunks.push_back(chunk);
    }
    position_ = pos;
    return chunks;
}

Result<ByteBuffer> PbzxReader::decompress_parallel() {
    auto listed = read_chunk_headers();
    if (!listed) return std::unexpected(std::move(listed.error()));
    const std::vector<ChunkHeader>& chunks = *listed;

    // Each chunk's slice of the output starts where the declared sizes before it end.
    std::vector<std::uint64_t> starts(chunks.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        starts[i] = total;
        auto next = common::checked_add(total, chunks[i].uncompressed_size);
        if (!next)
            return std::unexpected(PbzxError::decompression(
                "Failed to allocate the decompressed stream: the chunk sizes add up to more than 2^64 bytes"));
        total = *next;
    }
    // Sizes are only declared; the allocation reserves address space, and only bytes that really get
    // decoded are ever touched. A sum no system could provide is refused here.
    std::optional<ByteBuffer> out;
    if (total <= static_cast<std::uint64_t>(PTRDIFF_MAX)) out = ByteBuffer::allocate(static_cast<std::size_t>(total));
    if (!out)
        return std::unexpected(PbzxError::decompression(
            fmt::format("Failed to allocate {} bytes for the decompressed stream", total)));

    // A stream held in memory (a package's stored payload) is decoded in place; a file is read chunk by
    // chunk inside the tasks, so only the chunks being decoded occupy memory.
    const std::optional<std::span<const std::uint8_t>> held = source_->held_bytes();
    std::uint8_t* base = out->data();
    auto decoded = common::ordered_for_each<PbzxError>(chunks.size(), [&](std::size_t i) -> Result<void> {
        const ChunkHeader& chunk = chunks[i];
        std::span<std::uint8_t> slice(base + starts[i], static_cast<std::size_t>(chunk.uncompressed_size));
        try {
            if (held) {
                auto data = held->subspan(static_cast<std::size_t>(chunk.offset),
                                          static_cast<std::size_t>(chunk.compressed_size));
                return decompress_chunk_into(chunk, data, slice);
            }
            if (chunk.stored()) {
                if (auto r = source_->read_exact_at(chunk.offset, slice); !r)
                    return std::unexpected(PbzxError::io(r.error()));
                return {};
            }
            auto data = common::read_vector_at(*source_, chunk.offset, chunk.compressed_size);
            if (!data) return std::unexpected(PbzxError::io(data.error()));
            return decompress_chunk_into(chunk, *data, slice);
        } catch (const std::bad_alloc&) {
            return std::unexpected(decode_failure(chunk, lzma_text(LZMA_MEM_ERROR)));
        }
    });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(*out);
}

Result<void> decompress_chunk_into(const ChunkHeader& chunk, std::span<const std::uint8_t> data,
                                   std::span<std::uint8_t> out) {
    if (chunk.stored()) {
        // Equal sizes mean stored, even when the bytes happen to form an xz stream (the writer stores such
        // a chunk raw for exactly this reason).
        if (!data.empty()) std::memcpy(out.data(), data.data(), std::min(data.size(), out.size()));
        return {};
    }
    common::codec::XzStream stream;
    std::span<std::uint8_t> room = out;
    common::codec::Outcome step = stream.decode(data, room);
    // The window is the declared size plus this one byte: filling it proves the chunk lies.
    if (step.status == common::codec::Status::Ok && room.empty()) {
        std::uint8_t beyond = 0;
        std::span<std::uint8_t> probe(&beyond, 1);
        step = stream.decode(data, probe);
        if (probe.empty())
            return std::unexpected(size_mismatch(chunk, fmt::format("more than {}", chunk.uncompressed_size)));
    }
    if (step.status != common::codec::Status::End) return std::unexpected(decode_failure(chunk, failure_text(step.status)));
    // Bytes after the end of the one xz stream (a second stream included) are not part of any chunk.
    if (!data.empty()) return std::unexpected(decode_failure(chunk, "corrupt xz stream"));
    const std::uint64_t produced = out.size() - room.size();
    if (produced != chunk.uncompressed_size) return std::unexpected(size_mismatch(chunk, std::to_string(produced)));
    return {};
}

Result<ByteBuffer> decompress_chunk(const ChunkHeader& chunk, std::span<const std::uint8_t> data) {
    if (chunk.uncompressed_size > static_cast<std::uint64_t>(PTRDIFF_MAX))
        return std::unexpected(decode_failure(chunk, lzma_text(LZMA_MEM_ERROR)));
    auto out = ByteBuffer::allocate(static_cast<std::size_t>(chunk.uncompressed_size));
    if (!out) return std::unexpected(decode_failure(chunk, lzma_text(LZMA_MEM_ERROR)));
    if (auto r = decompress_chunk_into(chunk, data, out->span()); !r) return std::unexpected(std::move(r.error()));
    return std::move(*out);
}

}  // namespace pbzx
