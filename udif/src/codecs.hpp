#pragma once
// The four stream codecs of UDIF block runs, each a call into its library. Every decoder fills the whole
// output span: the bytes the stream yields (never more than the span holds), then zeros. A stream that
// ends before its end marker, or that is corrupt before the span is full, is an error; what a stream
// could still produce past the span is not decoded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "udif/error.hpp"

namespace udif::codecs {

// zlib (RFC 1950) runs: libdeflate's whole-buffer decoder, with zlib's inflate taking over when the stream
// holds more than the run or libdeflate refuses it. Errors are MorvError::Io.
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
