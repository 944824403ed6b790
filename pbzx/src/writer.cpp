/*
 * Writes a PBZX stream: a header made of the magic and a fixed big-endian word, then each chunk as
 * its uncompressed and stored sizes (big-endian 64-bit) followed by xz data or the raw bytes.
 * write_cpio cuts its input into pieces of at most chunk_size bytes and compresses each as a
 * separate xz stream. The stream header is written lazily, on the first write_cpio or on finish,
 * so an empty payload still gets one. Any sink failure sets failed_, and from then on write_cpio,
 * flush and finish all refuse. finish consumes the writer, flushes, and returns the sink.
 */
#include "pbzx/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>
#include <lzma.h>

#include "common/endian.hpp"
#include "common/file_util.hpp"
#include "lzma_text.hpp"

namespace pbzx {

namespace {

// A buffered sink that owns its file and closes it when dropped.
class OwnedFileSink final : public common::Sink {
public:
    // fd_ is declared before sink_, so it is built first and destroyed last; the descriptor stays
    // open while sink_ is torn down.
    explicit OwnedFileSink(common::UniqueFd fd) : fd_(std::move(fd)), sink_(fd_.get()) {}
    std::expected<void, common::IoError> write(std::span<const std::uint8_t> bytes) override {
        return sink_.write(bytes);
    }
    std::expected<void, common::IoError> write_zeros(std::uint64_t count) override { return sink_.write_zeros(count); }
    std::expected<void, common::IoError> flush() override { return sink_.flush(); }

private:
    common::UniqueFd fd_;
    common::FdSink sink_;
};

PbzxError after_failure() {
    return PbzxError::io("an earlier write failed, so the stream is incomplete; the writer cannot go on");
}

}  // namespace

struct PbzxWriter::Encoder {
    lzma_stream stream = LZMA_STREAM_INIT;
};

// lzma_end releases liblzma's internal state for the stream before the holder itself is freed.
void PbzxWriter::EncoderDeleter::operator()(Encoder* encoder) const {
    lzma_end(&encoder->stream);
    delete encoder;
}

PbzxWriter::PbzxWriter(std::unique_ptr<common::Sink> sink, std::uint64_t chunk_size, std::uint32_t compression_level)
    : sink_(std::move(sink)),
      chunk_size_(chunk_size),
      compression_level_(std::min(compression_level, kMaxCompressionLevel)),
      encoder_(new Encoder) {
    // A zero chunk size would make write_cpio take 0 bytes per step and never advance.
    if (chunk_size_ == 0) throw std::invalid_argument("chunk_size must be at least 1");
}

std::expected<PbzxWriter, common::IoError> PbzxWriter::create_file(const std::string& path, std::uint64_t chunk_size,
                                                                   std::uint32_t compression_level) {
    // A path with an embedded NUL would be silently cut short by c_str, so it is rejected with
    // EINVAL.
    if (common::has_nul(path)) return std::unexpected(common::os_error(EINVAL));
    // Any existing file is truncated; the 0666 mode is further reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(common::os_error(errno));
    return PbzxWriter(std::make_unique<OwnedFileSink>(common::UniqueFd(fd)), chunk_size, compression_level);
}

PbzxWriter::PbzxWriter(PbzxWriter&&) noexcept = default;
PbzxWriter& PbzxWriter::operator=(PbzxWriter&&) noexcept = default;

PbzxWriter::~PbzxWriter() = default;

Result<void> PbzxWriter::emit(std::span<const std::uint8_t> bytes) {
    if (auto r = sink_->write(bytes); !r) {
        failed_ = true;
        return std::unexpected(PbzxError::io(r.error()));
    }
    // Only bytes the sink accepted are counted.
    total_written_ += bytes.size();
    return {};
}

Result<void> PbzxWriter::write_header() {
    // Called from both write_cpio and finish, so the header is emitted exactly once.
    if (header_written_) return {};
    std::array<std::uint8_t, kStreamHeaderSize> header{};
    std::copy(kPbzxMagic.begin(), kPbzxMagic.end(), header.begin());
    common::put_be64(header, 4, kHeaderWord);
    if (auto r = emit(header); !r) return r;
    header_written_ = true;
    return {};
}

Result<void> PbzxWriter::write_chunk(std::span<const std::uint8_t> piece) {
    lzma_stream& enc = encoder_->stream;
    // The encoder is reinitialised for every chunk, so each chunk is a self-contained xz stream
    // with a CRC64 check that the reader can decode on its own.
    if (lzma_ret r = lzma_easy_encoder(&enc, compression_level_, LZMA_CHECK_CRC64); r != LZMA_OK)
        return std::unexpected(PbzxError::compression("Failed to compress chunk: " + lzma_text(r)));
    // The bound covers incompressible input, so each phase completes in one call.
    compressed_.resize(lzma_stream_buffer_bound(piece.size()));
    enc.next_in = piece.data();
    enc.avail_in = piece.size();
    enc.next_out = compressed_.data();
    enc.avail_out = compressed_.size();
    // LZMA_RUN is repeated until the whole piece has been consumed; LZMA_FINISH then flushes until
    // the stream ends.
    while (enc.avail_in > 0) {
        lzma_ret r = lzma_code(&enc, LZMA_RUN);
        if (r != LZMA_OK) return std::unexpected(PbzxError::compression("Failed to compress chunk: " + lzma_text(r)));
    }
    for (;;) {
        lzma_ret r = lzma_code(&enc, LZMA_FINISH);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK)
            return std::unexpected(PbzxError::compression("Failed to finish compression: " + lzma_text(r)));
    }
    // The compressed length is the buffer size minus the output space left unused.
    std::span<const std::uint8_t> body(compressed_.data(), compressed_.size() - enc.avail_out);
    // Example: a 256-byte piece that compresses to 300 bytes is written raw, with both sizes set
    // to 256, which is how the reader recognises a stored chunk.
    if (body.size() >= piece.size()) body = piece;  // stored: see the header comment

    std::array<std::uint8_t, kChunkHeaderSize> header{};
    // The uncompressed size comes first, then the length of the body that follows.
    common::put_be64(header, 0, piece.size());
    common::put_be64(header, 8, body.size());
    if (auto r = emit(header); !r) return r;
    return emit(body);
}

Result<void> PbzxWriter::write_cpio(std::span<const std::uint8_t> data) {
    if (failed_) return std::unexpected(after_failure());
    if (auto r = write_header(); !r) return r;
    for (std::uint64_t done = 0; done < data.size();) {
        // With a chunk size of 256 and 700 bytes of input, the pieces are 256, 256 and 188; every
        // call ends its own last chunk, so chunks never span two calls.
        std::uint64_t take = std::min<std::uint64_t>(chunk_size_, data.size() - done);
        if (auto r = write_chunk(data.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(take))); !r)
            return r;
        done += take;
    }
    return {};
}

Result<std::unique_ptr<common::Sink>> PbzxWriter::finish() && {
    // The header is written even when no chunk was, which makes an empty payload a valid stream.
    if (failed_) return std::unexpected(after_failure());
    if (auto r = write_header(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = sink_->flush(); !r) {
        failed_ = true;
        return std::unexpected(PbzxError::io(r.error()));
    }
    return std::move(sink_);
}

Result<void> PbzxWriter::flush() {
    if (failed_) return std::unexpected(after_failure());
    if (auto r = sink_->flush(); !r) {
        failed_ = true;
        return std::unexpected(PbzxError::io(r.error()));
    }
    return {};
}

}  // namespace pbzx
