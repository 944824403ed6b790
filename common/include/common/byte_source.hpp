#pragma once
// Positional byte sources. Every reader in the project reads by offset (pread), which needs no seek state
// and lets the thread pool share one source.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/io_error.hpp"

namespace common {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills `out` completely from `offset`, or fails ("failed to fill whole buffer" at the end).
    virtual std::expected<void, IoError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    virtual std::uint64_t size() const = 0;
    // All of the source's bytes as one span, when it holds them in memory; none when its reads go
    // elsewhere (a file). A reader that can decode in place asks for this instead of copying.
    virtual std::optional<std::span<const std::uint8_t>> held_bytes() const { return std::nullopt; }
};

// A file opened read-only (O_CLOEXEC) and read with pread, nothing else: a file that another program
// shrinks while it is open gives short reads past its new end, never a fault, so the source needs no
// signal handling of the process it lives in.
class FileSource final : public ByteSource {
public:
    static std::expected<std::unique_ptr<FileSource>, IoError> open(const std::string& path);
    // Takes ownership of an open descriptor (for anonymous temporary files).
    static std::expected<std::unique_ptr<FileSource>, IoError> adopt(int fd);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::expected<void, IoError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t size() const override { return size_; }
    int fd() const { return fd_; }

private:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// An in-memory buffer, shared so that several readers can hold one image.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::shared_ptr<const std::vector<std::uint8_t>> data)
        : bytes_(*data), owner_(std::move(data)) {}
    explicit MemorySource(std::vector<std::uint8_t> data)
        : MemorySource(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))) {}
    // Bytes held by any other owner (an anonymous mapping, ...), kept alive as long as the source.
    MemorySource(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
        : bytes_(bytes), owner_(std::move(owner)) {}

    std::expected<void, IoError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t size() const override { return bytes_.size(); }
    std::optional<std::span<const std::uint8_t>> held_bytes() const override { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const void> owner_;
};

// `length` bytes of another source from `offset` on, read as a source of their own (an archive member
// stored without encoding, read in place instead of copied out). The window shares the source it looks
// into, so it may outlive the object that opened that source; reads are positional, so the two can be
// used from different threads.
class WindowSource final : public ByteSource {
public:
    // Fails with the short-read error when the window does not lie inside `base`.
    static std::expected<std::unique_ptr<WindowSource>, IoError> over(std::shared_ptr<ByteSource> base,
                                                                      std::uint64_t offset, std::uint64_t length);

    std::expected<void, IoError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t size() const override { return length_; }
    std::optional<std::span<const std::uint8_t>> held_bytes() const override;

private:
    WindowSource(std::shared_ptr<ByteSource> base, std::uint64_t offset, std::uint64_t length)
        : base_(std::move(base)), offset_(offset), length_(length) {}
    std::shared_ptr<ByteSource> base_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

// Reads `length` bytes at `offset` into a new vector. The length is checked against the source size before
// anything is allocated, so a hostile length costs nothing.
std::expected<std::vector<std::uint8_t>, IoError> read_vector_at(ByteSource& source, std::uint64_t offset,
                                                                 std::uint64_t length);

}  // namespace common
