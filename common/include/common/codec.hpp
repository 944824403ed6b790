#pragma once
// The streaming decoders of zlib, bzip2 and xz behind one interface. Each stream owns its library state
// (released by the destructor), takes spans of any length (zlib and bzip2 count in unsigned int, so
// longer spans are handed over in pieces) and answers with one status whose text comes from one table.
// A library's allocation failure throws std::bad_alloc; every other failure is a status for the caller
// to map to its own error type.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace common::codec {

enum class Status {
    Ok,                  // progress made; more input may follow, or the output is full
    End,                 // the stream's end marker was read (its check, if it has one, matched)
    CutShort,            // the input ended before the end marker
    Corrupt,             // the data is damaged (a check value included)
    NotThisFormat,       // the first bytes are not this codec's header
    NeedsDictionary,     // a zlib stream that needs a preset dictionary
    UnsupportedOptions,  // a header asks for what the library does not do
    TooLong,             // the stream decodes to more than the caller allows
    Internal,            // the library reports misuse or a failure of its own
};

// The text of a status, as every library of the project quotes it ("corrupt data", ...).
std::string_view status_text(Status status);

// A failed or finished step: the status and, for zlib, the library's own description of the damage
// ("incorrect data check"); `text()` prefers the library's words.
struct Outcome {
    Status status = Status::Ok;
    const char* detail = nullptr;  // zlib's static message, or null
    bool ok() const { return status == Status::Ok || status == Status::End; }
    std::string text() const { return detail ? std::string(detail) : std::string(status_text(status)); }
};

// Every stream: decode() consumes from the front of `in` and fills the front of `out`, advancing both,
// until the end marker, an error, an empty `in` or a full `out`. Ok means one of the last two.
class ZlibStream {
public:
    enum class Header { Zlib, ZlibOrGzip };
    explicit ZlibStream(Header header = Header::Zlib);
    ~ZlibStream();
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;
    Outcome decode(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out);

private:
    z_stream s_{};
};

class Bzip2Stream {
public:
    Bzip2Stream();
    ~Bzip2Stream();
    Bzip2Stream(const Bzip2Stream&) = delete;
    Bzip2Stream& operator=(const Bzip2Stream&) = delete;
    Outcome decode(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out);

private:
    bz_stream s_{};
};

// One .xz stream, no memory limit and no decoder flags: exactly one stream, whatever dictionary it asks.
class XzStream {
public:
    XzStream();
    ~XzStream();
    XzStream(const XzStream&) = delete;
    XzStream& operator=(const XzStream&) = delete;
    // `last` tells the decoder no input follows `in`, so a stream cut short is reported as such.
    Outcome decode(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool last = true);

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
};

enum class Kind { Zlib, Bzip2, Xz };

// Decodes one whole stream held in `in` into `out`. The stream's bytes fill `out` from the front and the
// count is returned in `produced`. When the stream holds more than `out`, the rest is decoded into a
// scratch area and thrown away, so the stream's own checks (zlib's Adler-32, bzip2's block CRCs, xz's
// check) still cover the bytes kept; a stream that yields more than `limit` bytes in all is TooLong.
// Input after the end marker is not looked at.
struct Decoded {
    Outcome outcome;
    std::size_t produced = 0;
};
Decoded decode_whole(Kind kind, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint64_t limit);

// Decodes the piece `in` through `stream`, handing each filled stretch of `buffer` to `emit(span)`, which
// returns false to stop early (the caller keeps its own reason). Returns End at the end marker, Ok once
// `in` is used up or `emit` stopped, or the failure.
template <class Stream, class Emit>
Outcome pump(Stream& stream, std::span<const std::uint8_t> in, std::span<std::uint8_t> buffer, Emit&& emit) {
    for (;;) {
        std::span<std::uint8_t> room = buffer;
        const Outcome step = stream.decode(in, room);
        const std::size_t filled = buffer.size() - room.size();
        if (filled != 0 && !emit(std::span<const std::uint8_t>(buffer.first(filled)))) return {};
        if (step.status != Status::Ok) return step;
        if (in.empty() && !room.empty()) return step;  // wants the next piece
    }
}

}  // namespace common::codec
