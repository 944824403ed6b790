/*
 * Turns a writer's raw chunks into codec output and builds the property-list text that records
 * each partition's block map. encode_chunk dispatches on the compression kind to a zlib
 * (libdeflate), bzip2 or LZFSE encoder, or copies the chunk for Raw. Each encoder compresses into
 * a per-thread scratch buffer sized to its worst case, then returns a fresh vector holding only
 * the bytes it wrote. Scratch buffers and the zlib and LZFSE state are thread_local, so each
 * thread reuses its own and concurrent calls do not share them. plist_text escapes partition names
 * with xml_escape, Base64-encodes each block map with base64_encode, and wraps that text into
 * lines under the Data key.
 */
#include "encoders.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <lzfse.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

namespace udif::encoders {

namespace {

// libdeflate compressors cost a few hundred KiB to set up; every pool thread keeps one per level it has
// used rather than allocating one per chunk.
struct DeflateCompressors {
    // Indexed directly by level, so it holds kMaxCompressionLevel + 1 slots; they start null, and
    // a slot stays null until zlib_encode first uses that level.
    std::array<libdeflate_compressor*, kMaxCompressionLevel + 1> by_level{};
    ~DeflateCompressors() {
        // Runs when the owning thread ends and frees each slot; slots for levels this thread never
        // used are still null here.
        for (auto* c : by_level) libdeflate_free_compressor(c);
    }
};

// Each encoder writes into this thread's buffer of its worst-case size and hands out only what it
// wrote: the writer holds dozens of encoded chunks at once, and a bound-sized buffer apiece would cost
// a whole chunk each, whatever the chunk compressed to.
std::vector<std::uint8_t>& scratch_output(std::size_t size) {
    // Grows but never shrinks, so its size follows the largest bound this thread has asked for. A
    // later, smaller request reuses it as it is and may find bytes left from earlier calls, which
    // is why callers copy out only the first n bytes.
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

// Copies the first n bytes of the scratch buffer into an exactly sized vector; n must not exceed
// buffer.size(). Example: a 1 MiB chunk that deflates to 300 KB returns a 300 KB vector, while the
// scratch keeps its full bound.
std::vector<std::uint8_t> written(const std::vector<std::uint8_t>& buffer, std::size_t n) {
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

// level must be at most kMaxCompressionLevel, because it indexes by_level without a check;
// encode_chunk lowers it with std::min.
Result<std::vector<std::uint8_t>> zlib_encode(std::uint32_t level, std::span<const std::uint8_t> chunk) {
    thread_local DeflateCompressors compressors;
    // A reference into the thread's table, so the compressor allocated below is kept for later
    // calls at the same level.
    libdeflate_compressor*& c = compressors.by_level[level];
    // If allocation fails the slot stays null, so the next call at this level tries again.
    if (!c) c = libdeflate_alloc_compressor(static_cast<int>(level));
    if (!c) return std::unexpected(MorvError::compression("zlib: out of memory"));
    // libdeflate's worst-case zlib size for this input length, so the output buffer is large
    // enough for any data.
    const std::size_t bound = libdeflate_zlib_compress_bound(c, chunk.size());
    std::vector<std::uint8_t>& out = scratch_output(bound);
    const std::size_t n = libdeflate_zlib_compress(c, chunk.data(), chunk.size(), out.data(), bound);
    // The bound covers every input, so a shortfall means the library broke its own promise.
    if (n == 0) return std::unexpected(MorvError::compression("zlib: output exceeds the compressor's bound"));
    return written(out, n);
}

// Maps a libbz2 status code to text for error messages; any code not listed here, success codes
// included, gets the default text.
const char* bzip2_description(int rc) {
    switch (rc) {
        case BZ_MEM_ERROR: return "out of memory";
        case BZ_PARAM_ERROR: return "invalid parameter";
        case BZ_SEQUENCE_ERROR: return "calls out of sequence";
        case BZ_CONFIG_ERROR: return "library built for another platform";
        case BZ_OUTBUFF_FULL: return "output buffer full";
        default: return "unexpected status";
    }
}

// Owns one compression stream and ends it on every return path from bzip2_encode; open is set only
// after a successful init, so a stream whose init failed is never ended.
struct Bzip2Stream {
    bz_stream s{};
    bool open = false;
    ~Bzip2Stream() {
        if (open) BZ2_bzCompressEnd(&s);
    }
};

// A fresh stream is made per chunk, unlike zlib and LZFSE: the whole chunk goes in through one
// BZ_RUN call and is then finished. level must already lie in the range BZ2_bzCompressInit
// accepts; encode_chunk raises it to at least 1.
Result<std::vector<std::uint8_t>> bzip2_encode(std::uint32_t level, std::span<const std::uint8_t> chunk) {
    // bz_stream counts in unsigned int; the writer's chunks are at most 1 MiB.
    if (chunk.size() > std::numeric_limits<unsigned int>::max())
        return std::unexpected(MorvError::io("bzip2: chunk too large for one call"));
    Bzip2Stream stream;
    // The trailing zeros are the verbosity (silent) and the work factor (libbz2's default).
    if (int rc = BZ2_bzCompressInit(&stream.s, static_cast<int>(level), 0, 0); rc != BZ_OK)
        return std::unexpected(MorvError::compression(fmt::format("bzip2: {}", bzip2_description(rc))));
    stream.open = true;
    // libbz2's documented worst case: 1% larger plus 600 bytes.
    std::vector<std::uint8_t>& out = scratch_output(chunk.size() + chunk.size() / 100 + 600);
    // The cast only adapts the chunk's const bytes to the char* field that bz_stream declares.
    stream.s.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk.data()));
    stream.s.avail_in = static_cast<unsigned int>(chunk.size());
    stream.s.next_out = reinterpret_cast<char*>(out.data());
    // Example: a 100000-byte chunk gets 100000 + 1000 + 600 = 101600 bytes of room. avail_out
    // offers the whole buffer, which can be larger if this thread's scratch already grew.
    stream.s.avail_out = static_cast<unsigned int>(out.size());
    // BZ_RUN takes in all the input and may emit some output; BZ_RUN_OK is its only success
    // status.
    if (int rc = BZ2_bzCompress(&stream.s, BZ_RUN); rc != BZ_RUN_OK)
        return std::unexpected(MorvError::io(fmt::format("bzip2: {}", bzip2_description(rc))));
    // BZ_FINISH is repeated until BZ_STREAM_END; BZ_FINISH_OK means more output is pending and the
    // buffer ran out of room.
    for (;;) {
        int rc = BZ2_bzCompress(&stream.s, BZ_FINISH);
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_FINISH_OK)
            return std::unexpected(MorvError::compression(fmt::format("bzip2: {}", bzip2_description(rc))));
        // Not reached with the documented bound, but growing costs nothing to get right.
        const std::size_t used = out.size() - stream.s.avail_out;
        // resize keeps the bytes already written, but it may move them, so both stream pointers
        // are rebuilt from the new data address and the count in used.
        out.resize(out.size() * 2);
        stream.s.next_out = reinterpret_cast<char*>(out.data() + used);
        stream.s.avail_out = static_cast<unsigned int>(out.size() - used);
    }
    // The bytes written equal the buffer size minus the space the stream left unused.
    return written(out, out.size() - stream.s.avail_out);
}

// The encoder's working memory is allocated once per thread, at the size the library reports, and
// is reused for every chunk on that thread.
Result<std::vector<std::uint8_t>> lzfse_encode(std::span<const std::uint8_t> chunk) {
    thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[lzfse_encode_scratch_size()]);
    // lzfse_encode_buffer returns 0 when the output does not fit; a raw block plus headers always fits
    // in 4 KiB of slack.
    const std::size_t bound = chunk.size() + 4096;
    std::vector<std::uint8_t>& out = scratch_output(bound);
    const std::size_t n = lzfse_encode_buffer(out.data(), bound, chunk.data(), chunk.size(), scratch.get());
    // A zero return is the library's only failure signal, and it is reported as a compression
    // error.
    if (n == 0) return std::unexpected(MorvError::compression("LZFSE: CompressFailed"));
    return written(out, n);
}

// Each 6-bit value picks one character from this table.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Apple's property-list writer wraps <data> at 64 characters and indents each line to the element's depth.
constexpr std::size_t kBase64LineLength = 64;

}  // namespace

// For zlib, levels above kMaxCompressionLevel are lowered to it; bzip2 also raises 0 to 1; LZFSE
// takes no level. Example: level 0 gives zlib level 0 and bzip2 level 1.
Result<std::vector<std::uint8_t>> encode_chunk(DmgCompression compression, std::uint32_t level,
                                               std::span<const std::uint8_t> chunk) {
    switch (compression) {
        case DmgCompression::Zlib: return zlib_encode(std::min(level, kMaxCompressionLevel), chunk);
        case DmgCompression::Bzip2: return bzip2_encode(std::clamp(level, 1u, kMaxCompressionLevel), chunk);
        case DmgCompression::Lzfse: return lzfse_encode(chunk);
        case DmgCompression::Raw: break;
    }
    // Raw, and any value outside the four cases, gets an unchanged copy of the chunk.
    return std::vector<std::uint8_t>(chunk.begin(), chunk.end());
}

// Packs each three bytes into a 24-bit group and emits four characters from its 6-bit slices, high
// bits first. Example: bytes 4D 61 6E form 0x4D616E, whose slices 19, 22, 5 and 46 give TWFu.
std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Reserves the exact padded length, four characters per started group of three; for example, 5
    // bytes give (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(group >> shift) & 0x3F];
    }
    // rest is 0, 1 or 2 here.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        out += kBase64Alphabet[(group >> 18) & 0x3F];
        out += kBase64Alphabet[(group >> 12) & 0x3F];
        // One leftover byte carries 12 real bits, giving two characters and two '='; two leftover
        // bytes carry 18 bits, giving three characters and one '='. Example: the lone byte 4D
        // yields TQ==.
        out += rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    // The input size is only a floor, since each escape lengthens the string.
    out.reserve(text.size());
    for (const char c : text) {
        // Quote characters pass through unchanged; plist_text places the result only inside
        // <string> element content.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

// blkx must hold at least as many entries as partitions, since both are indexed by the same i.
// Each partition becomes one dict under resource-fork/blkx, in input order, with its escaped name
// written under both CFName and Name. Tabs set each line's indent to its nesting depth.
std::string plist_text(std::span<const PartitionData> partitions, std::span<const std::vector<std::uint8_t>> blkx) {
    std::string out;
    // Every line, the last included, ends with a single line feed.
    auto line = [&](int tabs, std::string_view text) {
        out.append(static_cast<std::size_t>(tabs), '\t');
        out += text;
        out += '\n';
    };
    auto string_line = [&](int tabs, std::string_view value) { line(tabs, fmt::format("<string>{}</string>", value)); };
    line(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
    line(0,
         R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
    line(0, R"(<plist version="1.0">)");
    line(0, "<dict>");
    line(1, "<key>resource-fork</key>");
    line(1, "<dict>");
    line(2, "<key>blkx</key>");
    line(2, "<array>");
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        const PartitionData& p = partitions[i];
        const std::string name = xml_escape(p.name);
        line(3, "<dict>");
        line(4, "<key>Attributes</key>");
        // Hexadecimal padded to at least four digits; for example, 0x50 becomes 0x0050.
        string_line(4, fmt::format("0x{:04x}", p.attributes));
        line(4, "<key>CFName</key>");
        string_line(4, name);
        line(4, "<key>Data</key>");
        line(4, "<data>");
        const std::string encoded = base64_encode(blkx[i]);
        // Splits the Base64 text into 64-character lines at the same indent as <data>; the last
        // line holds the remainder. For example, 150 characters give lines of 64, 64 and 22, and
        // an empty block map gives no lines.
        for (std::size_t at = 0; at < encoded.size(); at += kBase64LineLength)
            line(4, std::string_view(encoded).substr(at, kBase64LineLength));
        line(4, "</data>");
        line(4, "<key>ID</key>");
        // The id is written in decimal.
        string_line(4, fmt::format("{}", p.id));
        line(4, "<key>Name</key>");
        string_line(4, name);
        line(3, "</dict>");
    }
    line(2, "</array>");
    line(1, "</dict>");
    line(0, "</dict>");
    line(0, "</plist>");
    return out;
}

}  // namespace udif::encoders
