/*
 * Reads exact byte ranges at given offsets from a file or block device, a buffer in memory, or a
 * window into another source. Each read fills the whole span or fails with short_read or an OS
 * error; none returns fewer bytes. FileSource owns its descriptor from open or adopt onwards,
 * while WindowSource shares its base and shifts every offset by its start.
 */
#include "common/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <linux/fs.h>

#include "common/checked.hpp"
#include "common/file_util.hpp"

namespace common {

namespace {

// A block device's st_size is zero, so its size comes from the BLKGETSIZE64 ioctl instead.
std::expected<std::uint64_t, IoError> descriptor_size(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return std::unexpected(os_error(errno));
        return bytes;
    }
    return static_cast<std::uint64_t>(st.st_size);
}
}  // namespace

std::expected<std::unique_ptr<FileSource>, IoError> FileSource::open(const std::string& path) {
    if (has_nul(path)) return std::unexpected(os_error(EINVAL));
    // Readers issue many small positional reads (B-tree nodes); without O_NOATIME each one also passes
    // through the kernel's access-time update. Only the file's owner may ask for it, so others open it
    // plainly.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    return adopt(fd);
}

// Takes ownership of fd even on failure: the descriptor is closed if its size cannot be read.
std::expected<std::unique_ptr<FileSource>, IoError> FileSource::adopt(int fd) {
    auto size = descriptor_size(fd);
    if (!size) {
        ::close(fd);
        return std::unexpected(size.error());
    }
    return std::unique_ptr<FileSource>(new FileSource(fd, *size));
}

FileSource::~FileSource() { ::close(fd_); }

std::expected<void, IoError> FileSource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread takes a signed off_t, so a position that overflows or passes INT64_MAX is refused
        // as a short read rather than cast to a negative offset.
        auto pos = checked_add<std::uint64_t>(offset, done);
        if (!pos || *pos > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(short_read());
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(*pos));
        if (n < 0) {
            // Interrupted before reading anything, so the same position is read again.
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        // The file ended before the span was full.
        if (n == 0) return std::unexpected(short_read());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, IoError> MemorySource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (!range_within(offset, out.size(), bytes_.size())) return std::unexpected(short_read());
    // memcpy is skipped for an empty span, whose data pointer may be null.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
}

std::expected<std::unique_ptr<WindowSource>, IoError> WindowSource::over(std::shared_ptr<ByteSource> base,
                                                                         std::uint64_t offset, std::uint64_t length) {
    // A null base, or a window that reaches past the base's size, is refused with short_read.
    if (!base || !range_within(offset, length, base->size())) return std::unexpected(short_read());
    return std::unique_ptr<WindowSource>(new WindowSource(std::move(base), offset, length));
}

std::expected<void, IoError> WindowSource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    // Checked against the window, not the source: bytes after the window are not this source's.
    if (!range_within(offset, out.size(), length_)) return std::unexpected(short_read());
    return base_->read_exact_at(offset_ + offset, out);
}

std::optional<std::span<const std::uint8_t>> WindowSource::held_bytes() const {
    // Only a base that holds its bytes in memory yields a view; the window was checked against the
    // base's size when made, so the subspan stays inside it.
    auto all = base_->held_bytes();
    if (!all) return std::nullopt;
    return all->subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(length_));
}

std::expected<std::vector<std::uint8_t>, IoError> read_vector_at(ByteSource& source, std::uint64_t offset,
                                                                 std::uint64_t length) {
    // Bounds are checked before allocating, so an impossible length read from a file cannot make a
    // huge vector.
    if (!range_within(offset, length, source.size())) return std::unexpected(short_read());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    if (auto r = source.read_exact_at(offset, out); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace common
