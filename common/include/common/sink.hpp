#pragma once
// Byte sinks for streaming output. `write_zeros` exists so that zero-filled stretches (sparse disk-image
// runs, gaps) cost no disk: a seekable file sink leaves a hole instead of writing them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/io_error.hpp"

namespace common {

class Sink {
public:
    virtual ~Sink() = default;
    virtual std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) = 0;
    virtual std::expected<void, IoError> write_zeros(std::uint64_t count) = 0;
    // Makes everything written so far visible in the destination.
    virtual std::expected<void, IoError> flush() { return {}; }
    // Where the next `n` bytes may be placed in the destination itself, so that a reader fills it from
    // its source with no buffer in between; `commit(n)` then counts them as written. Empty when the sink
    // has no such place (the reader then writes as usual).
    virtual std::span<std::uint8_t> direct(std::size_t /*n*/) { return {}; }
    virtual void commit(std::size_t /*n*/) {}
};

// Appends to a vector.
class VectorSink final : public Sink {
public:
    explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override;
    std::expected<void, IoError> write_zeros(std::uint64_t count) override;

private:
    std::vector<std::uint8_t>& out_;
};

// Counts bytes without storing them.
class CountingSink final : public Sink {
public:
    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
        count_ += bytes.size();
        return {};
    }
    std::expected<void, IoError> write_zeros(std::uint64_t count) override {
        count_ += count;
        return {};
    }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
};

// Writes to a file descriptor it does not own, through a buffer. On a regular file, zeros become a hole
// (the position moves; `flush` extends the file to its full length); on a pipe or device they are written.
class FdSink final : public Sink {
public:
    // None: every write goes to the file as it comes, for data already whole in memory that a copy into
    // the buffer would only slow down.
    enum class Buffering { Pieces, None };
    explicit FdSink(int fd, Buffering buffering = Buffering::Pieces);
    ~FdSink() override = default;
    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override;
    std::expected<void, IoError> write_zeros(std::uint64_t count) override;
    std::expected<void, IoError> flush() override;
    std::uint64_t position() const { return position_ + buffer_.size(); }

private:
    std::expected<void, IoError> drain();
    // Writes `bytes` at position_ (unbuffered) and moves position_ past them.
    std::expected<void, IoError> put(std::span<const std::uint8_t> bytes);
    int fd_;
    bool seekable_;
    bool buffered_;
    std::uint64_t position_ = 0;          // file offset of buffer_[0]
    std::uint64_t pending_hole_end_ = 0;  // a hole ending here still needs the file to be extended
    std::vector<std::uint8_t> buffer_;
};

// Passes bytes on to another sink, except that every whole block of zeros (blocks counted from the
// sink's first byte) goes on as write_zeros: a file extracted from a volume then keeps holes where its
// blocks hold nothing, whether the volume stores them as holes or as zeros.
class SparseSink final : public Sink {
public:
    SparseSink(Sink& inner, std::size_t block_size) : inner_(inner), block_(block_size ? block_size : 1) {}
    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override;
    std::expected<void, IoError> write_zeros(std::uint64_t count) override;
    std::expected<void, IoError> flush() override { return inner_.flush(); }

private:
    Sink& inner_;
    std::size_t block_;
    std::uint64_t position_ = 0;
};

// Passes everything on to another sink and keeps the first failure that sink gave, so that a caller can
// tell a failure of its destination (a full disk) from one of the source it was reading.
class WatchedSink final : public Sink {
public:
    explicit WatchedSink(Sink& inner) : inner_(inner) {}
    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
        return watch(inner_.write(bytes));
    }
    std::expected<void, IoError> write_zeros(std::uint64_t count) override { return watch(inner_.write_zeros(count)); }
    std::expected<void, IoError> flush() override { return watch(inner_.flush()); }
    std::span<std::uint8_t> direct(std::size_t n) override { return inner_.direct(n); }
    void commit(std::size_t n) override { inner_.commit(n); }
    const std::optional<IoError>& failure() const { return failure_; }

private:
    std::expected<void, IoError> watch(std::expected<void, IoError> result) {
        if (!result && !failure_) failure_ = result.error();
        return result;
    }
    Sink& inner_;
    std::optional<IoError> failure_;
};

}  // namespace common
