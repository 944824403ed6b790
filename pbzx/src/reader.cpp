#include "pbzx/reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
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
    return PbzxError::invalid_chunk(chunk.offset, fmt::format("Decompressed size mismatch: expected {}, got {}",
                                                              chunk.uncompressed_size, got));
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

namespace {

// Output is allocated a round at a time, never further ahead of the bytes already decoded than the
// first round or as much again as they hold, whichever is larger; so a chunk declaring a petabyte
// costs nothing until every chunk before it has decoded, and errors come in chunk order. The first
// round gives every pool thread two chunks of the size installers write (16 MiB), so the rounds that
// follow, each at most doubling the output, keep every thread busy: a stream of installer chunks is
// decoded in as many waves as when its whole size was allocated at once.
constexpr std::uint64_t kInstallerChunk = 16u << 20;
constexpr std::uint64_t kSmallestFirstRound = 64u << 20;

std::uint64_t first_round() {
    return std::max<std::uint64_t>(kSmallestFirstRound, 2 * kInstallerChunk * common::pool_concurrency());
}
// A chunk declaring more than its round allows starts with this much room, which doubles as it fills.
constexpr std::uint64_t kFirstGrowth = 4u << 20;

PbzxError allocation_failure(std::uint64_t size) {
    return PbzxError::decompression(fmt::format("Failed to allocate {} bytes for the decompressed stream", size));
}

using Grow = std::function<Result<std::span<std::uint8_t>>(std::uint64_t produced)>;

// One xz chunk into `out`, which is the declared size long, or shorter when `grow` can widen it (it is
// asked once the decoder has filled what it has, and returns the whole wider output).
Result<void> decode_xz_chunk(const ChunkHeader& chunk, std::span<const std::uint8_t> data, std::span<std::uint8_t> out,
                             const Grow* grow) {
    common::codec::XzStream stream;
    std::uint64_t produced = 0;
    for (;;) {
        std::span<std::uint8_t> room = out.subspan(static_cast<std::size_t>(produced));
        const std::size_t offered = room.size();
        common::codec::Outcome step = stream.decode(data, room);
        produced += offered - room.size();
        if (step.status == common::codec::Status::Ok && room.empty()) {
            if (produced < chunk.uncompressed_size && grow) {
                auto wider = (*grow)(produced);
                if (!wider) return std::unexpected(std::move(wider.error()));
                out = *wider;
                continue;
            }
            // The window is the declared size plus this one byte: filling it proves the chunk lies.
            std::uint8_t beyond = 0;
            std::span<std::uint8_t> probe(&beyond, 1);
            step = stream.decode(data, probe);
            if (probe.empty())
                return std::unexpected(size_mismatch(chunk, fmt::format("more than {}", chunk.uncompressed_size)));
        }
        if (step.status != common::codec::Status::End)
            return std::unexpected(decode_failure(chunk, failure_text(step.status)));
        break;
    }
    // Bytes after the end of the one xz stream (a second stream included) are not part of any chunk.
    if (!data.empty()) return std::unexpected(decode_failure(chunk, "corrupt xz stream"));
    if (produced != chunk.uncompressed_size) return std::unexpected(size_mismatch(chunk, std::to_string(produced)));
    return {};
}

}  // namespace

Result<ByteBuffer> PbzxReader::decompress_parallel(std::optional<std::uint64_t> first_round_size) {
    auto listed = read_chunk_headers();
    if (!listed) return std::unexpected(std::move(listed.error()));
    const std::vector<ChunkHeader>& chunks = *listed;

    // A stream held in memory (a package's stored payload) is decoded in place; a file is read chunk by
    // chunk inside the tasks, so only the chunks being decoded occupy memory.
    const std::optional<std::span<const std::uint8_t>> held = source_->held_bytes();
    auto chunk_data = [&](const ChunkHeader& chunk,
                          std::vector<std::uint8_t>& read) -> Result<std::span<const std::uint8_t>> {
        if (held)
            return held->subspan(static_cast<std::size_t>(chunk.offset),
                                 static_cast<std::size_t>(chunk.compressed_size));
        auto data = common::read_vector_at(*source_, chunk.offset, chunk.compressed_size);
        if (!data) return std::unexpected(PbzxError::io(data.error()));
        read = std::move(*data);
        return std::span<const std::uint8_t>(read);
    };

    ByteBuffer out;
    std::uint64_t filled = 0;  // bytes of the chunks decoded so far
    const std::uint64_t floor = std::max<std::uint64_t>(1, first_round_size.value_or(first_round()));
    for (std::size_t first = 0; first < chunks.size();) {
        // This round: the chunks whose declared sizes fit in what the bytes so far justify. A stored
        // chunk's size is its stored length, which the source holds, so it costs nothing here.
        const std::uint64_t allowance = std::max(floor, filled);
        std::uint64_t charged = 0;
        std::size_t last = first;
        while (last < chunks.size()) {
            const std::uint64_t cost = chunks[last].stored() ? 0 : chunks[last].uncompressed_size;
            if (last > first && cost > allowance - charged) break;
            ++last;
            if (cost > allowance) break;  // the round's first chunk, alone
            charged += cost;
        }
        const ChunkHeader& lead = chunks[first];
        if (last == first + 1 && !lead.stored() && lead.uncompressed_size > allowance) {
            // One chunk declaring more than is justified: decoded alone, its output growing as it comes.
            std::vector<std::uint8_t> read;
            auto data = chunk_data(lead, read);
            if (!data) return std::unexpected(std::move(data.error()));
            std::uint64_t room = std::min(allowance, kFirstGrowth);
            auto widen = [&](std::uint64_t reached) -> bool {
                auto size = common::checked_add(filled, reached);
                if (size) size = common::checked_add(*size, room);
                return size && *size <= static_cast<std::uint64_t>(PTRDIFF_MAX) &&
                       out.resize(static_cast<std::size_t>(*size));
            };
            if (!widen(0)) return std::unexpected(allocation_failure(filled + room));
            const Grow grow = [&](std::uint64_t produced) -> Result<std::span<std::uint8_t>> {
                room = std::min(lead.uncompressed_size - produced, std::max(room, produced));
                if (!widen(produced)) return std::unexpected(allocation_failure(filled + produced + room));
                return out.span().subspan(static_cast<std::size_t>(filled));
            };
            try {
                if (auto r = decode_xz_chunk(lead, *data, out.span().subspan(static_cast<std::size_t>(filled)), &grow);
                    !r)
                    return std::unexpected(std::move(r.error()));
            } catch (const std::bad_alloc&) {
                return std::unexpected(decode_failure(lead, lzma_text(LZMA_MEM_ERROR)));
            }
            filled += lead.uncompressed_size;
            first = last;
            continue;
        }
        // Every declared size of the round is below 2^63 here (stored ones lie in the source, the others
        // within the allowance), so the sums cannot wrap.
        std::vector<std::uint64_t> starts(last - first);
        std::uint64_t end = filled;
        for (std::size_t i = first; i < last; ++i) {
            starts[i - first] = end;
            end += chunks[i].uncompressed_size;
        }
        if (end > static_cast<std::uint64_t>(PTRDIFF_MAX) || !out.resize(static_cast<std::size_t>(end)))
            return std::unexpected(allocation_failure(end));
        std::uint8_t* base = out.data();
        auto decoded = common::ordered_for_each<PbzxError>(last - first, [&](std::size_t k) -> Result<void> {
            const ChunkHeader& chunk = chunks[first + k];
            std::span<std::uint8_t> slice(base + starts[k], static_cast<std::size_t>(chunk.uncompressed_size));
            try {
                if (!held && chunk.stored()) {
                    if (auto r = source_->read_exact_at(chunk.offset, slice); !r)
                        return std::unexpected(PbzxError::io(r.error()));
                    return {};
                }
                std::vector<std::uint8_t> read;
                auto data = chunk_data(chunk, read);
                if (!data) return std::unexpected(std::move(data.error()));
                return decompress_chunk_into(chunk, *data, slice);
            } catch (const std::bad_alloc&) {
                return std::unexpected(decode_failure(chunk, lzma_text(LZMA_MEM_ERROR)));
            }
        });
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        filled = end;
        first = last;
    }
    return out;
}

Result<void> decompress_chunk_into(const ChunkHeader& chunk, std::span<const std::uint8_t> data,
                                   std::span<std::uint8_t> out) {
    if (chunk.stored()) {
        // Equal sizes mean stored, even when the bytes happen to form an xz stream (the writer stores such
        // a chunk raw for exactly this reason).
        if (!data.empty()) std::memcpy(out.data(), data.data(), std::min(data.size(), out.size()));
        return {};
    }
    return decode_xz_chunk(chunk, data, out, nullptr);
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
