#include "common/codec.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <new>
#include <optional>
#include <stdexcept>

namespace common::codec {

namespace {

// zlib and bzip2 count input and output in unsigned int.
constexpr std::size_t kMaxPiece = UINT_MAX;
// What a stream holds past the caller's span is decoded through this much scratch space.
constexpr std::size_t kDrainPiece = 64u << 10;

Outcome failed(Status status, const char* detail = nullptr) { return {status, detail}; }

// Hands `in` and `out` to `call` (one library call) in pieces its unsigned int counters can hold, and
// advances both spans by what each call used, until the call reports an outcome (nullopt: go on) or
// one side is used up. No progress with room on both sides would repeat forever: the library's failure.
template <class Call>
Outcome in_pieces(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, Call&& call) {
    for (;;) {
        const auto in_piece = static_cast<unsigned>(std::min(in.size(), kMaxPiece));
        const auto out_piece = static_cast<unsigned>(std::min(out.size(), kMaxPiece));
        unsigned in_left = in_piece, out_left = out_piece;
        const std::optional<Outcome> outcome = call(in.data(), in_left, out.data(), out_left);
        const std::size_t used = in_piece - in_left;
        const std::size_t made = out_piece - out_left;
        in = in.subspan(used);
        out = out.subspan(made);
        if (outcome) return *outcome;
        if (in.empty() || out.empty()) return {};
        if (used == 0 && made == 0) return failed(Status::Internal);
    }
}

}  // namespace

std::string_view status_text(Status status) {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::End: return "end of stream";
        case Status::CutShort: return "stream ends before its end marker";
        case Status::Corrupt: return "corrupt data";
        case Status::NotThisFormat: return "unrecognised stream header";
        case Status::NeedsDictionary: return "stream needs a preset dictionary";
        case Status::UnsupportedOptions: return "unsupported stream options";
        case Status::TooLong: return "stream decodes to more than it may hold";
        case Status::Internal: return "decoder error";
    }
    return "decoder error";
}

// ---- zlib ----

ZlibStream::ZlibStream(Header header) {
    // 15: the largest window; +32: accept a zlib or a gzip header, whichever the stream has.
    const int rc = inflateInit2(&s_, header == Header::Zlib ? 15 : 15 + 32);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw std::logic_error("inflateInit2 refused its parameters");
}

ZlibStream::~ZlibStream() { inflateEnd(&s_); }

Outcome ZlibStream::decode(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) {
    return in_pieces(in, out,
                     [&](const std::uint8_t* next_in, unsigned& avail_in, std::uint8_t* next_out,
                         unsigned& avail_out) -> std::optional<Outcome> {
                         s_.next_in = const_cast<Bytef*>(next_in);
                         s_.avail_in = avail_in;
                         s_.next_out = next_out;
                         s_.avail_out = avail_out;
                         const int rc = inflate(&s_, Z_NO_FLUSH);
                         avail_in = s_.avail_in;
                         avail_out = s_.avail_out;
                         switch (rc) {
                             case Z_STREAM_END: return Outcome{Status::End};
                             case Z_OK: return std::nullopt;
                             case Z_BUF_ERROR: return Outcome{};  // no progress possible: input or room needed
                             case Z_NEED_DICT: return failed(Status::NeedsDictionary);
                             case Z_DATA_ERROR: return failed(Status::Corrupt, s_.msg);
                             case Z_MEM_ERROR: throw std::bad_alloc();
                             default: return failed(Status::Internal, s_.msg);
                         }
                     });
}

// ---- bzip2 ----

Bzip2Stream::Bzip2Stream() {
    // Normal (not small-memory) mode, no diagnostics.
    const int rc = BZ2_bzDecompressInit(&s_, 0, 0);
    if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
    if (rc != BZ_OK) throw std::logic_error("BZ2_bzDecompressInit refused its parameters");
}

Bzip2Stream::~Bzip2Stream() { BZ2_bzDecompressEnd(&s_); }

Outcome Bzip2Stream::decode(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) {
    return in_pieces(in, out,
                     [&](const std::uint8_t* next_in, unsigned& avail_in, std::uint8_t* next_out,
                         unsigned& avail_out) -> std::optional<Outcome> {
                         s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(next_in));
                         s_.avail_in = avail_in;
                         s_.next_out = reinterpret_cast<char*>(next_out);
                         s_.avail_out = avail_out;
                         const int rc = BZ2_bzDecompress(&s_);
                         avail_in = s_.avail_in;
                         avail_out = s_.avail_out;
                         switch (rc) {
                             case BZ_STREAM_END: return Outcome{Status::End};
                             case BZ_OK: return std::nullopt;
                             case BZ_DATA_ERROR: return failed(Status::Corrupt);
                             case BZ_DATA_ERROR_MAGIC: return failed(Status::NotThisFormat);
                             case BZ_MEM_ERROR: throw std::bad_alloc();
                             default: return failed(Status::Internal);
                         }
                     });
}

// ---- xz ----

XzStream::XzStream() {
    const lzma_ret rc = lzma_stream_decoder(&s_, UINT64_MAX, 0);
    if (rc == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (rc != LZMA_OK) throw std::logic_error("lzma_stream_decoder refused its parameters");
}

XzStream::~XzStream() { lzma_end(&s_); }

Outcome XzStream::decode(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool last) {
    for (;;) {
        s_.next_in = in.data();
        s_.avail_in = in.size();
        s_.next_out = out.data();
        s_.avail_out = out.size();
        const lzma_ret rc = lzma_code(&s_, last ? LZMA_FINISH : LZMA_RUN);
        in = in.subspan(in.size() - s_.avail_in);
        out = out.subspan(out.size() - s_.avail_out);
        switch (rc) {
            case LZMA_STREAM_END: return {Status::End};
            case LZMA_OK: break;
            // No progress twice in a row: with the input used up the stream was cut short; with input and
            // room left the decoder cannot use what it is given.
            case LZMA_BUF_ERROR:
                if (in.empty()) return failed(Status::CutShort);
                return out.empty() ? Outcome{} : failed(Status::Corrupt);
            case LZMA_DATA_ERROR: return failed(Status::Corrupt);
            case LZMA_FORMAT_ERROR: return failed(Status::NotThisFormat);
            case LZMA_OPTIONS_ERROR: return failed(Status::UnsupportedOptions);
            case LZMA_MEM_ERROR: throw std::bad_alloc();
            default: return failed(Status::Internal);
        }
        if (out.empty()) return {};
        // With the last input handed over, liblzma is called until it ends or reports that it cannot go on.
        if (in.empty() && !last) return {};
    }
}

// ---- whole streams ----

namespace {

template <class Stream>
Decoded decode_whole_with(Stream& stream, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::uint64_t limit) {
    Decoded result;
    std::span<std::uint8_t> room = out;
    const Outcome first = stream.decode(in, room);
    result.produced = out.size() - room.size();
    if (first.status != Status::Ok) {
        result.outcome = first;
        return result;
    }
    if (!room.empty()) {
        // Room left and Ok: the input ran out before the end marker.
        result.outcome = failed(Status::CutShort);
        return result;
    }
    std::array<std::uint8_t, kDrainPiece> scratch;
    std::uint64_t total = result.produced;
    for (;;) {
        std::span<std::uint8_t> drain(scratch);
        const Outcome step = stream.decode(in, drain);
        total += scratch.size() - drain.size();
        if (total > limit) {
            result.outcome = failed(Status::TooLong);
            return result;
        }
        if (step.status != Status::Ok) {
            result.outcome = step;
            return result;
        }
        if (!drain.empty()) {
            result.outcome = failed(Status::CutShort);
            return result;
        }
    }
}

}  // namespace

Decoded decode_whole(Kind kind, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint64_t limit) {
    switch (kind) {
        case Kind::Zlib: {
            ZlibStream s;
            return decode_whole_with(s, in, out, limit);
        }
        case Kind::Bzip2: {
            Bzip2Stream s;
            return decode_whole_with(s, in, out, limit);
        }
        case Kind::Xz: {
            XzStream s;
            return decode_whole_with(s, in, out, limit);
        }
    }
    return {};
}

}  // namespace common::codec
