#pragma once
// The four stream codecs of UDIF block runs, each a call into its library. Every decoder fills the whole
// output span: the bytes the stream yields (never more than the span holds), then zeros. A stream is
// good only when it is intact to its end marker: what it holds past the span is decoded into scratch and
// thrown away, so its own check (Adler-32, bzip2's CRCs, the xz check) covers the bytes kept, and a
// stream cut short or damaged anywhere is an error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "udif/error.hpp"

namespace udif::codecs {

// zlib (RFC 1950) runs: libdeflate's whole-buffer decoder, with zlib's inflate taking over when the stream
// holds more than the run or libdeflate refuses it (zlib then names the damage). Errors are MorvError::Io.
Result<void> inflate_zlib(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
// One bzip2 stream (normal, not small-memory, mode). Errors are MorvError::Io.
Result<void> decode_bzip2(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
// One .xz stream, no memory limit, no decoder flags. Errors are MorvError::Io.
Result<void> decode_xz(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
// One LZFSE stream, decoded at once into a scratch area twice the run's size; a stream that fills the
// scratch area is "LZFSE: BufferTooSmall". Errors are MorvError::Decompression.
Result<void> decode_lzfse(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// A growable byte area whose contents are never initialised: each use overwrites what it reads.
class ScratchBuffer {
public:
    std::span<std::uint8_t> get(std::size_t size) {
        if (size > capacity_) {
            data_.reset();
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            capacity_ = size;
        }
        return {data_.get(), size};
    }
    // Gives the memory back once it grew past `keep` bytes (after a run far larger than usual).
    void trim(std::size_t keep) {
        if (capacity_ > keep) {
            data_.reset();
            capacity_ = 0;
        }
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

}  // namespace udif::codecs
