#pragma once
// PbzxWriter: turns cpio data into a PBZX stream, one xz stream (preset level, CRC-64) per chunk.
//
// A chunk whose xz form is not smaller than the chunk itself is written stored: readers take equal sizes
// for a stored chunk, so an xz stream that happened to be exactly as long as its input would otherwise
// read back as xz bytes. Once a write to the sink has failed, the stream on disk has a hole of unknown
// size, so the writer refuses all further work instead of finishing a corrupt stream.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/io_error.hpp"
#include "common/sink.hpp"
#include "pbzx/error.hpp"
#include "pbzx/format.hpp"

namespace pbzx {

class PbzxWriter {
public:
    static constexpr std::uint64_t kDefaultChunkSize = 16 * 1024 * 1024;
    static constexpr std::uint32_t kDefaultCompressionLevel = 6;
    static constexpr std::uint32_t kMaxCompressionLevel = 9;  // xz presets are 0 to 9; higher means 9

    // Nothing is written yet. `chunk_size` must be at least 1 (std::invalid_argument otherwise: callers
    // validate user input first).
    explicit PbzxWriter(std::unique_ptr<common::Sink> sink, std::uint64_t chunk_size = kDefaultChunkSize,
                        std::uint32_t compression_level = kDefaultCompressionLevel);
    // Creates (or truncates) the file at `path` with mode 0o666 less umask and writes into it.
    static std::expected<PbzxWriter, common::IoError> create_file(
        const std::string& path, std::uint64_t chunk_size = kDefaultChunkSize,
        std::uint32_t compression_level = kDefaultCompressionLevel);

    PbzxWriter(PbzxWriter&&) noexcept;
    PbzxWriter& operator=(PbzxWriter&&) noexcept;
    PbzxWriter(const PbzxWriter&) = delete;
    PbzxWriter& operator=(const PbzxWriter&) = delete;
    ~PbzxWriter();

    // Writes the stream header on first use, then `data` as chunks of chunk_size bytes (the last one
    // shorter). Chunks never span two calls.
    Result<void> write_cpio(std::span<const std::uint8_t> data);

    // Writes the header if nothing was written yet, flushes, and hands the sink back. No end marker: the
    // format has none.
    Result<std::unique_ptr<common::Sink>> finish() &&;

    // Pushes buffered bytes to the sink's destination without finishing (for a writer that is abandoned).
    Result<void> flush();

    std::uint64_t total_written() const { return total_written_; }
    std::uint64_t chunk_size() const { return chunk_size_; }
    std::uint32_t compression_level() const { return compression_level_; }
    bool failed() const { return failed_; }

private:
    Result<void> write_header();
    Result<void> write_chunk(std::span<const std::uint8_t> piece);
    Result<void> emit(std::span<const std::uint8_t> bytes);

    std::unique_ptr<common::Sink> sink_;
    std::uint64_t chunk_size_;
    std::uint32_t compression_level_;
    std::uint64_t total_written_ = 0;
    bool header_written_ = false;
    bool failed_ = false;
    // The xz encoder, kept behind a pointer so that liblzma's header stays out of this one.
    struct Encoder;
    struct EncoderDeleter {
        void operator()(Encoder* encoder) const;
    };
    // One encoder reused for every chunk (liblzma reinitialises it in place), and one output buffer.
    std::unique_ptr<Encoder, EncoderDeleter> encoder_;
    std::vector<std::uint8_t> compressed_;
};

}  // namespace pbzx
