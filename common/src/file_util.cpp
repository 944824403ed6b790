#include "common/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace common {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
// Pieces of 64 KiB. The page cache takes each write in folios as large as the write, and large folios
// are costly to come by: 640 MB written into one new ext4 file took 0.92-1.01 s in 1 MiB writes and
// 0.14-0.15 s in 64 KiB writes (Linux 6.18, three runs each), and one write of tens of MiB is slower still.
constexpr std::size_t kWritePiece = 64 << 10;
}  // namespace

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kWritePiece));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), std::min(bytes.size(), kWritePiece), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::string temp_directory() {
    const char* env = std::getenv("TMPDIR");
    return (env && *env) ? env : "/tmp";
}

std::expected<UniqueFd, IoError> anonymous_temp_file(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    // Filesystems without O_TMPFILE: create a unique name and unlink it at once.
    std::string pattern = folder + "/morv-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        const IoError cause = os_error(errno);
        return std::unexpected(IoError{"cannot create a temporary file in " + folder + ": " + cause.message});
    }
    ::unlink(pattern.c_str());
    return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> anonymous_temp_file() { return anonymous_temp_file(temp_directory()); }

IoError temp_file_write_failure(const std::string& folder, const IoError& cause) {
    return IoError{"cannot write a temporary file in " + folder + ": " + cause.message};
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace common
