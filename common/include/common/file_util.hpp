#pragma once
// Small POSIX helpers shared by the readers and writers. Every descriptor is opened with O_CLOEXEC, so a
// child process started by the embedding program never inherits an image or a temporary file.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/io_error.hpp"

namespace common {

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Writes all bytes (retrying short writes and EINTR).
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);

// The same at a file offset (pwrite), leaving the descriptor's position alone: safe from several
// threads writing different places of one file.
std::expected<void, IoError> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// The folder of anonymous temporary files: $TMPDIR when it is set and not empty, else /tmp.
std::string temp_directory();

// An anonymous temporary file in `folder`: O_TMPFILE where the filesystem has it, otherwise a unique name
// that is unlinked at once. Its failure names the folder ("cannot create a temporary file in {folder}:
// {system text} (os error N)"), since the caller never chose it.
std::expected<UniqueFd, IoError> anonymous_temp_file(const std::string& folder);
// The same in temp_directory().
std::expected<UniqueFd, IoError> anonymous_temp_file();

// A failure to write a temporary file of `folder`, in the same words.
IoError temp_file_write_failure(const std::string& folder, const IoError& cause);

// Text paths are handed to the system as C strings: a NUL inside would silently cut them.
bool has_nul(std::string_view path);

}  // namespace common
