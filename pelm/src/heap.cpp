// Decoding heap entries. The stored bytes are read in pieces and handed to the decoder as they come, so
// neither a large stored length nor a large decoded size is ever allocated at once.

#include "pelm/heap.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/checked.hpp"
#include "common/codec.hpp"

namespace pelm::heap {

namespace {

constexpr std::size_t kInputPiece = 1u << 20;
constexpr std::size_t kOutputPiece = 256u << 10;

enum class Decoding { Stored, Zlib, ZlibOrGzip, Bzip2, Unsupported };

Decoding decoding_of(std::string_view encoding) {
    if (encoding == kOctetStream) return Decoding::Stored;
    if (encoding == kZlib || encoding == kXZlib) return Decoding::Zlib;
    // The classic xar tool and libarchive label zlib streams "application/x-gzip"; other writers put a
    // real gzip member there. zlib tells the two apart by their headers.
    if (encoding == kGzip) return Decoding::ZlibOrGzip;
    if (encoding == kBzip2) return Decoding::Bzip2;
    return Decoding::Unsupported;
}

// Reads [offset, offset + length) of `source` in pieces, passing each to `consume`.
template <class F>
Result<void> read_pieces(common::ByteSource& source, std::uint64_t offset, std::uint64_t length, F&& consume) {
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kInputPiece)));
    for (std::uint64_t done = 0; done < length;) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece.size()));
        auto span = std::span(piece).first(take);
        if (auto r = source.read_exact_at(offset + done, span); !r) return std::unexpected(XarError::io(r.error()));
        done += take;
        if (auto r = consume(std::span<const std::uint8_t>(span), done == length); !r) return r;
    }
    return {};
}

XarError codec_failure(const char* codec, std::string_view detail) {
    return XarError::decompression(fmt::format("{}: {}", codec, detail));
}

Result<std::uint64_t> inflate_entry(common::ByteSource& source, std::uint64_t position, std::uint64_t length,
                                    Decoding decoding, common::Sink& out) {
    const char* codec = decoding == Decoding::Zlib ? "zlib" : "gzip";
    common::codec::ZlibStream z(decoding == Decoding::Zlib ? common::codec::ZlibStream::Header::Zlib
                                                           : common::codec::ZlibStream::Header::ZlibOrGzip);
    std::vector<std::uint8_t> output(kOutputPiece);
    std::uint64_t produced = 0;
    bool ended = false;
    auto r = read_pieces(source, position, length, [&](std::span<const std::uint8_t> in, bool) -> Result<void> {
        if (ended) return {};  // bytes after the end of the stream are not part of it
        Result<void> written;
        const common::codec::Outcome step = common::codec::pump(z, in, output, [&](std::span<const std::uint8_t> piece) {
            if (auto w = out.write(piece); !w) {
                written = std::unexpected(XarError::io(w.error()));
                return false;
            }
            produced += piece.size();
            return true;
        });
        if (!written) return written;
        if (!step.ok()) return std::unexpected(codec_failure(codec, step.text()));
        ended = step.status == common::codec::Status::End;
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (!ended) return std::unexpected(codec_failure(codec, common::codec::status_text(common::codec::Status::CutShort)));
    return produced;
}

}  // namespace

Result<std::uint64_t> bzip2_decode(std::span<const std::uint8_t>, common::Sink&) {
    return std::unexpected(XarError::unsupported_encoding(std::string(kBzip2) + " (bzip2 not enabled)"));
}

Result<std::uint64_t> read_entry(common::ByteSource& source, std::uint64_t heap_start, const toc::XarFile& entry,
                                 common::Sink& out) {
    if (!entry.data) return 0;
    const toc::XarFileData& data = *entry.data;
    // A position past 2^64 is not in any source: it fails like any read beyond the end.
    const auto position = common::checked_add(heap_start, data.offset);
    if (!position || !common::range_within(*position, data.length, source.size()))
        return std::unexpected(XarError::io(common::short_read()));

    switch (decoding_of(data.encoding)) {
        case Decoding::Stored: {
            auto r = read_pieces(source, *position, data.length, [&](std::span<const std::uint8_t> in, bool) -> Result<void> {
                if (auto w = out.write(in); !w) return std::unexpected(XarError::io(w.error()));
                return {};
            });
            if (!r) return std::unexpected(std::move(r.error()));
            return data.length;
        }
        case Decoding::Zlib:
        case Decoding::ZlibOrGzip: return inflate_entry(source, *position, data.length, decoding_of(data.encoding), out);
        case Decoding::Bzip2: return bzip2_decode({}, out);
        case Decoding::Unsupported: break;
    }
    return std::unexpected(XarError::unsupported_encoding(data.encoding));
}

}  // namespace pelm::heap
