/*
 * Byte sinks for a stream of data and zero runs. VectorSink appends everything to a vector in
 * memory. FdSink writes to a descriptor: on a regular file with nothing past its offset it uses
 * positioned writes and leaves holes, and otherwise it writes real zeros in sequence, optionally
 * gathering small writes in a 1 MiB buffer. SparseSink sits in front of another sink and turns
 * whole, block-aligned zero blocks into write_zeros calls. FdSink needs a final flush, which
 * drains the buffer, gives a trailing hole its length and moves the descriptor's offset to the
 * logical end.
 */
#include "common/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_util.hpp"

namespace common {

namespace {
// Large enough that pwrite calls stay rare; small enough to keep streaming memory flat.
constexpr std::size_t kSinkBuffer = 1 << 20;
// Zeros written to a pipe or device in pieces of this size.
constexpr std::size_t kZeroPiece = 64 * 1024;
}  // namespace

std::expected<void, IoError> VectorSink::write(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
}

std::expected<void, IoError> VectorSink::write_zeros(std::uint64_t count) {
    out_.resize(out_.size() + static_cast<std::size_t>(count), 0);
    return {};
}

FdSink::FdSink(int fd, Buffering buffering) : fd_(fd), seekable_(false), buffered_(buffering == Buffering::Pieces) {
    struct stat st {};
    off_t here = ::lseek(fd, 0, SEEK_CUR);
    // Holes are only safe where nothing is stored past our position: a fresh or truncated regular file.
    if (here >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= here) {
        seekable_ = true;
        position_ = static_cast<std::uint64_t>(here);
    }
    if (buffered_) buffer_.reserve(kSinkBuffer);
}

std::expected<void, IoError> FdSink::put(std::span<const std::uint8_t> bytes) {
    // On a seekable file the write goes to position_ and leaves the descriptor's offset alone;
    // otherwise it is a sequential write. position_ advances only after full success.
    if (auto r = seekable_ ? write_all_at(fd_, bytes, position_) : write_all(fd_, bytes); !r) return r;
    position_ += bytes.size();
    return {};
}

std::expected<void, IoError> FdSink::drain() {
    if (buffer_.empty()) return {};
    if (auto r = put(buffer_); !r) return r;
    buffer_.clear();
    return {};
}

std::expected<void, IoError> FdSink::write(std::span<const std::uint8_t> bytes) {
    // A piece at least as large as the buffer goes to the file directly: copying it first gains nothing.
    if (!buffered_ || bytes.size() >= kSinkBuffer) {
        // Buffered bytes go out first so the file receives data in call order.
        if (auto r = drain(); !r) return r;
        return put(bytes);
    }
    while (!bytes.empty()) {
        std::size_t room = kSinkBuffer - buffer_.size();
        if (room == 0) {
            if (auto r = drain(); !r) return r;
            continue;
        }
        std::size_t take = std::min(room, bytes.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
    }
    return {};
}

std::expected<void, IoError> FdSink::write_zeros(std::uint64_t count) {
    if (count == 0) return {};
    if (seekable_) {
        if (auto r = drain(); !r) return r;
        // A hole is only a jump of position_. Nothing is written, so the skipped range reads as
        // zeros once later data or flush extends the file past it.
        position_ += count;
        // Records where the latest hole ends, so flush can tell whether the file still ends in
        // that hole.
        pending_hole_end_ = position_;
        return {};
    }
    static const std::uint8_t zeros[kZeroPiece] = {};
    while (count > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeroPiece));
        if (auto r = write(std::span<const std::uint8_t>(zeros, take)); !r) return r;
        count -= take;
    }
    return {};
}

std::expected<void, IoError> FdSink::flush() {
    if (auto r = drain(); !r) return r;
    // Holds only when nothing was written after the last hole. Data written after it would have
    // moved position_ past pending_hole_end_ and already given the file its length.
    if (seekable_ && pending_hole_end_ == position_ && pending_hole_end_ > 0) {
        struct stat st {};
        if (fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
        // ftruncate only extends here; a file that is already at least this long is left as it is.
        if (static_cast<std::uint64_t>(st.st_size) < pending_hole_end_ &&
            ::ftruncate(fd_, static_cast<off_t>(pending_hole_end_)) != 0)
            return std::unexpected(os_error(errno));
    }
    // Puts the descriptor's offset at the logical end, since the positioned writes never moved it.
    if (seekable_ && ::lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0) return std::unexpected(os_error(errno));
    return {};
}

namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
    // Compares the span with itself shifted by one byte. With the first byte zero, every byte
    // equal to the next means all are zero. Empty counts as zero.
    return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

}  // namespace

std::expected<void, IoError> SparseSink::write(std::span<const std::uint8_t> bytes) {
    // Runs of data blocks go on in one write, runs of zero blocks in one write_zeros.
    std::size_t run_start = 0;
    bool run_is_zero = false;
    std::size_t at = 0;
    auto pass_run = [&](std::size_t end) -> std::expected<void, IoError> {
        if (end == run_start) return {};
        if (run_is_zero) return inner_.write_zeros(end - run_start);
        return inner_.write(bytes.subspan(run_start, end - run_start));
    };
    while (at < bytes.size()) {
        // Pieces follow block boundaries in the overall stream position. With block_ 4096,
        // position_ 100 and 10000 bytes, a 3996-byte piece ends the first block, a 4096-byte piece
        // fills the next, and 1908 bytes remain as a partial piece.
        const std::size_t into = static_cast<std::size_t>((position_ + at) % block_);
        const std::size_t take = std::min(bytes.size() - at, block_ - into);
        // Only a whole, aligned block can become a hole; partial pieces stay data even when they
        // are all zero.
        const bool zero = into == 0 && take == block_ && all_zero(bytes.subspan(at, take));
        if (zero != run_is_zero) {
            if (auto r = pass_run(at); !r) return r;
            run_start = at;
            run_is_zero = zero;
        }
        at += take;
    }
    if (auto r = pass_run(at); !r) return r;
    position_ += bytes.size();
    return {};
}

std::expected<void, IoError> SparseSink::write_zeros(std::uint64_t count) {
    if (auto r = inner_.write_zeros(count); !r) return r;
    position_ += count;
    return {};
}

}  // namespace common
