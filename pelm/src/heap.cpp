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

// Writers record an entry's exact decoded size, so a stream that decodes to more is a bomb or damage,
// and one that decodes to less is cut short. Decoding is held to one byte past the declared size: enough
// to see the difference, never more than the table of contents announced.
class DeclaredSize {
public:
    DeclaredSize(const char* codec, const toc::XarFile& entry) : codec_(codec), entry_(entry) {}

    // The part of `output` the decoder may fill next.
    std::span<std::uint8_t> room(std::span<std::uint8_t> output) const {
        const std::uint64_t left = entry_.data->size - produced_;  // produced_ never passes the size
        return left < output.size() ? output.first(static_cast<std::size_t>(left) + 1) : output;
    }
    // Counts `n` decoded bytes; more than the size is refused before they are passed on.
    Result<void> take(std::size_t n) {
        if (n > entry_.data->size - produced_)
            return std::unexpected(
                failure(fmt::format("decodes to more than its declared size of {} bytes", entry_.data->size)));
        produced_ += n;
        return {};
    }
    // At the end of the stream.
    Result<std::uint64_t> finish() const {
        if (produced_ != entry_.data->size)
            return std::unexpected(
                failure(fmt::format("decodes to {} bytes, not its declared size of {}", produced_, entry_.data->size)));
        return produced_;
    }

private:
    XarError failure(std::string_view what) const {
        // The entry last, as extraction expects of a text that names it.
        return XarError::decompression(fmt::format("{}: {}: {}", codec_, what, entry_.path));
    }
    const char* codec_;
    const toc::XarFile& entry_;
    std::uint64_t produced_ = 0;
};

Result<std::uint64_t> inflate_entry(common::ByteSource& source, std::uint64_t position, const toc::XarFile& entry,
                                    Decoding decoding, common::Sink& out) {
    const char* codec = decoding == Decoding::Zlib ? "zlib" : "gzip";
    common::codec::ZlibStream z(decoding == Decoding::Zlib ? common::codec::ZlibStream::Header::Zlib
                                                           : common::codec::ZlibStream::Header::ZlibOrGzip);
    std::vector<std::uint8_t> output(kOutputPiece);
    DeclaredSize bound(codec, entry);
    bool ended = false;
    auto r =
        read_pieces(source, position, entry.data->length, [&](std::span<const std::uint8_t> in, bool) -> Result<void> {
            if (ended) return {};  // bytes after the end of the stream are not part of it
            while (!ended) {
                std::span<std::uint8_t> room = bound.room(output);
                const std::size_t offered = room.size();
                const common::codec::Outcome step = z.decode(in, room);
                if (const std::size_t n = offered - room.size(); n != 0) {
                    if (auto t = bound.take(n); !t) return t;
                    if (auto w = out.write(std::span(output).first(n)); !w)
                        return std::unexpected(XarError::io(w.error()));
                }
                if (!step.ok()) return std::unexpected(codec_failure(codec, step.text()));
                ended = step.status == common::codec::Status::End;
                if (in.empty() && !room.empty()) break;  // wants the next piece
            }
            return {};
        });
    if (!r) return std::unexpected(std::move(r.error()));
    if (!ended)
        return std::unexpected(codec_failure(codec, common::codec::status_text(common::codec::Status::CutShort)));
    return bound.finish();
}

}  // namespace

Result<std::uint64_t> bzip2_decode(std::span<const std::uint8_t>, common::Sink&) {
    return std::unexpected(XarError::unsupported_encoding(std::string(kBzip2) + " (bzip2 not enabled)"));
}

Result<void> check_stored_length(const toc::XarFileData& data, const toc::XarFile& entry) {
    if (data.length == data.size) return {};
    return std::unexpected(XarError::decompression(
        fmt::format("stores {} bytes, not its declared size of {}: {}", data.length, data.size, entry.path)));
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
            if (auto r = check_stored_length(data, entry); !r) return std::unexpected(std::move(r.error()));
            auto r = read_pieces(source, *position, data.length,
                                 [&](std::span<const std::uint8_t> in, bool) -> Result<void> {
                                     if (auto w = out.write(in); !w) return std::unexpected(XarError::io(w.error()));
                                     return {};
                                 });
            if (!r) return std::unexpected(std::move(r.error()));
            return data.length;
        }
        case Decoding::Zlib:
        case Decoding::ZlibOrGzip: return inflate_entry(source, *position, entry, decoding_of(data.encoding), out);
        case Decoding::Bzip2: return bzip2_decode({}, out);
        case Decoding::Unsupported: break;
    }
    return std::unexpected(XarError::unsupported_encoding(data.encoding));
}

}  // namespace pelm::heap
