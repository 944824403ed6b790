#include "codecs.hpp"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzfse.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace udif::codecs {

namespace {

// zlib and bzip2 count input and output in unsigned int; larger spans are handed over in pieces.
constexpr std::size_t kMaxPiece = UINT_MAX;

// A thread keeps its LZFSE scratch area between runs (hdiutil's runs are 1 MiB, so 2 MiB of scratch),
// but not after an unusually large run.
constexpr std::size_t kKeptLzfseScratch = 8u << 20;

void zero_tail(std::span<std::uint8_t> out, std::size_t produced) {
    if (produced < out.size()) std::memset(out.data() + produced, 0, out.size() - produced);
}

MorvError codec_failure(const char* codec, const std::string& detail) {
    return MorvError::io(std::string(codec) + ": " + detail);
}

MorvError cut_short(const char* codec) { return codec_failure(codec, "stream ends before its end marker"); }

// Feeds the next piece of `in` once the codec has consumed the previous one.
template <class Count>
void refill(const std::uint8_t*& next, Count& avail, std::span<const std::uint8_t> in, std::size_t& fed) {
    if (avail != 0 || fed == in.size()) return;
    const std::size_t take = std::min(in.size() - fed, kMaxPiece);
    next = in.data() + fed;
    avail = static_cast<Count>(take);
    fed += take;
}

// ---- zlib through zlib's inflate: the reference behaviour, used when libdeflate does not finish ----

struct Inflater {
    z_stream s{};
    bool live = false;
    ~Inflater() {
        if (live) inflateEnd(&s);
    }
};

MorvError zlib_failure(int rc, const z_stream& s) {
    if (rc == Z_NEED_DICT) return codec_failure("zlib", "stream needs a preset dictionary");
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    return codec_failure("zlib", s.msg ? s.msg : "corrupt stream");
}

Result<void> inflate_with_zlib(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    Inflater z;
    if (int rc = inflateInit(&z.s); rc != Z_OK) return std::unexpected(zlib_failure(rc, z.s));
    z.live = true;
    std::size_t fed = 0;
    std::uint8_t* next_out = out.data();
    std::uint8_t probe = 0;
    bool probing = false;  // the run is full: only look for the end marker (or more data, which is ignored)
    for (;;) {
        const std::uint8_t* next_in = z.s.next_in;
        refill(next_in, z.s.avail_in, in, fed);
        z.s.next_in = const_cast<Bytef*>(next_in);
        if (!probing) {
            const std::size_t left = static_cast<std::size_t>(out.data() + out.size() - next_out);
            if (left == 0) {
                probing = true;
                z.s.next_out = &probe;
                z.s.avail_out = 1;
            } else {
                z.s.next_out = next_out;
                z.s.avail_out = static_cast<uInt>(std::min(left, kMaxPiece));
            }
        }
        const int rc = inflate(&z.s, Z_NO_FLUSH);
        if (!probing) next_out = z.s.next_out;
        if (rc == Z_STREAM_END) break;
        if (probing && z.s.avail_out == 0) break;  // longer than the run: keep its first bytes
        if (rc == Z_OK) continue;
        if (rc != Z_BUF_ERROR) return std::unexpected(zlib_failure(rc, z.s));
        // No progress: either a buffer needs refilling, or the input is used up before the end marker.
        if ((z.s.avail_in == 0 && fed < in.size()) || (!probing && z.s.avail_out == 0)) continue;
        if (z.s.avail_in == 0) return std::unexpected(cut_short("zlib"));
        return std::unexpected(zlib_failure(rc, z.s));
    }
    zero_tail(out, static_cast<std::size_t>(next_out - out.data()));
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

// ---- bzip2 ----

struct Bunzipper {
    bz_stream s{};
    bool live = false;
    ~Bunzipper() {
        if (live) BZ2_bzDecompressEnd(&s);
    }
};

MorvError bzip2_failure(int rc) {
    switch (rc) {
        case BZ_DATA_ERROR: return codec_failure("bzip2", "corrupt data");
        case BZ_DATA_ERROR_MAGIC: return codec_failure("bzip2", "not a bzip2 stream");
        case BZ_MEM_ERROR: throw std::bad_alloc();
        default: return codec_failure("bzip2", "decoder error " + std::to_string(rc));
    }
}

// ---- xz ----

struct Unxz {
    lzma_stream s = LZMA_STREAM_INIT;
    ~Unxz() { lzma_end(&s); }
};

MorvError xz_failure(lzma_ret rc) {
    switch (rc) {
        case LZMA_MEM_ERROR: throw std::bad_alloc();
        case LZMA_FORMAT_ERROR: return codec_failure("xz", "not an xz stream");
        case LZMA_OPTIONS_ERROR: return codec_failure("xz", "unsupported stream options");
        case LZMA_DATA_ERROR: return codec_failure("xz", "corrupt data");
        case LZMA_BUF_ERROR: return cut_short("xz");
        default: return codec_failure("xz", "decoder error " + std::to_string(static_cast<int>(rc)));
    }
}

}  // namespace

Result<void> inflate_zlib(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    std::size_t used = 0;
    std::size_t produced = 0;
    const libdeflate_result rc = libdeflate_zlib_decompress_ex(thread_decompressor(), in.data(), in.size(),
                                                               out.data(), out.size(), &used, &produced);
    if (rc == LIBDEFLATE_SUCCESS) {
        zero_tail(out, produced);
        return {};
    }
    // More data than the run holds (keep the first bytes), or data libdeflate refuses: zlib's inflate
    // decides, reading no further than the run needs.
    return inflate_with_zlib(in, out);
}

Result<void> decode_bzip2(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    Bunzipper b;
    if (int rc = BZ2_bzDecompressInit(&b.s, 0, 0); rc != BZ_OK) return std::unexpected(bzip2_failure(rc));
    b.live = true;
    std::size_t fed = 0;
    std::uint8_t* next_out = out.data();
    char probe = 0;
    bool probing = false;
    for (;;) {
        const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(b.s.next_in);
        refill(next_in, b.s.avail_in, in, fed);
        b.s.next_in = const_cast<char*>(reinterpret_cast<const char*>(next_in));
        if (!probing) {
            const std::size_t left = static_cast<std::size_t>(out.data() + out.size() - next_out);
            if (left == 0) {
                probing = true;
                b.s.next_out = &probe;
                b.s.avail_out = 1;
            } else {
                b.s.next_out = reinterpret_cast<char*>(next_out);
                b.s.avail_out = static_cast<unsigned>(std::min(left, kMaxPiece));
            }
        }
        const int rc = BZ2_bzDecompress(&b.s);
        if (!probing) next_out = reinterpret_cast<std::uint8_t*>(b.s.next_out);
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_OK) return std::unexpected(bzip2_failure(rc));
        if (probing && b.s.avail_out == 0) break;
        // BZ_OK returns with the input or the output used up; with room left the decoder wants more input.
        if (b.s.avail_out != 0 && b.s.avail_in == 0 && fed == in.size()) return std::unexpected(cut_short("bzip2"));
        if (b.s.avail_out != 0 && b.s.avail_in != 0) return std::unexpected(bzip2_failure(BZ_SEQUENCE_ERROR));
    }
    zero_tail(out, static_cast<std::size_t>(next_out - out.data()));
    return {};
}

Result<void> decode_xz(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    Unxz x;
    if (lzma_ret rc = lzma_stream_decoder(&x.s, UINT64_MAX, 0); rc != LZMA_OK) return std::unexpected(xz_failure(rc));
    x.s.next_in = in.data();
    x.s.avail_in = in.size();
    x.s.next_out = out.data();
    x.s.avail_out = out.size();
    std::uint8_t probe = 0;
    bool probing = false;
    std::size_t produced = 0;
    for (;;) {
        if (!probing && x.s.avail_out == 0) {
            probing = true;
            produced = out.size();
            x.s.next_out = &probe;
            x.s.avail_out = 1;
        }
        const lzma_ret rc = lzma_code(&x.s, LZMA_FINISH);
        if (rc == LZMA_STREAM_END) break;
        if (rc != LZMA_OK) return std::unexpected(xz_failure(rc));
        if (probing && x.s.avail_out == 0) break;
    }
    if (!probing) produced = out.size() - x.s.avail_out;
    zero_tail(out, produced);
    return {};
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
