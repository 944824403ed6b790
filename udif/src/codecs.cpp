#include "codecs.hpp"

#include <libdeflate.h>
#include <lzfse.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/codec.hpp"
#include "udif/decompress.hpp"

namespace udif::codecs {

namespace {

// A thread keeps its LZFSE scratch area between runs (hdiutil's runs are 1 MiB, so 2 MiB of scratch),
// but not after an unusually large run.
constexpr std::size_t kKeptLzfseScratch = 8u << 20;

void zero_tail(std::span<std::uint8_t> out, std::size_t produced) {
    if (produced < out.size()) std::memset(out.data() + produced, 0, out.size() - produced);
}

// A stream may hold more than its run (the first bytes are kept), but decoding what lies past the run is
// bounded like a run's own output, so a hostile stream cannot make one run cost more than the largest.
std::uint64_t stream_limit(std::span<std::uint8_t> out) {
    return std::max<std::uint64_t>(out.size(), kMaxCompressedRunOutput);
}

Result<void> decode_stream(common::codec::Kind kind, const char* codec, std::span<const std::uint8_t> in,
                           std::span<std::uint8_t> out) {
    const common::codec::Decoded d = common::codec::decode_whole(kind, in, out, stream_limit(out));
    if (d.outcome.status != common::codec::Status::End)
        return std::unexpected(MorvError::io(std::string(codec) + ": " + d.outcome.text()));
    zero_tail(out, d.produced);
    return {};
}

struct DeflateFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* thread_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DeflateFree> d;
    if (!d) {
        d.reset(libdeflate_alloc_decompressor());
        if (!d) throw std::bad_alloc();
    }
    return d.get();
}

}  // namespace

Result<void> inflate_zlib(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    std::size_t used = 0;
    std::size_t produced = 0;
    // libdeflate decodes the whole stream in one call and checks its Adler-32; success means an intact
    // stream that fits the run.
    const libdeflate_result rc = libdeflate_zlib_decompress_ex(thread_decompressor(), in.data(), in.size(), out.data(),
                                                               out.size(), &used, &produced);
    if (rc == LIBDEFLATE_SUCCESS) {
        zero_tail(out, produced);
        return {};
    }
    // A stream that holds more than the run, or data libdeflate refuses: zlib's inflate decodes it to its
    // end (the part past the run into scratch), so the Adler-32 is checked and the failure described.
    return decode_stream(common::codec::Kind::Zlib, "zlib", in, out);
}

Result<void> decode_bzip2(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    return decode_stream(common::codec::Kind::Bzip2, "bzip2", in, out);
}

Result<void> decode_xz(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    return decode_stream(common::codec::Kind::Xz, "xz", in, out);
}

Result<void> decode_lzfse(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    thread_local ScratchBuffer area;
    thread_local ScratchBuffer state;
    // The library reports a full destination and a stream that ended exactly there alike; a destination
    // twice the run's size tells a complete stream from one that runs on.
    std::span<std::uint8_t> dst = area.get(out.size() * 2);
    std::span<std::uint8_t> work = state.get(lzfse_decode_scratch_size());
    const std::size_t decoded = lzfse_decode_buffer(dst.data(), dst.size(), in.data(), in.size(), work.data());
    Result<void> result;
    if (decoded == dst.size()) {
        result = std::unexpected(MorvError::decompression("LZFSE: BufferTooSmall"));
    } else if (decoded == 0) {
        // The decoder returns 0 for corrupt and for cut-short input alike.
        result = std::unexpected(MorvError::decompression("LZFSE: invalid data"));
    } else {
        const std::size_t keep = std::min(decoded, out.size());
        std::memcpy(out.data(), dst.data(), keep);
        zero_tail(out, keep);
    }
    area.trim(kKeptLzfseScratch);
    return result;
}

}  // namespace udif::codecs
