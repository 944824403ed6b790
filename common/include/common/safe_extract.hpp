#pragma once
// Writing archive entries below a destination directory without ever leaving it.
//
// Entry names come from the archive, so every path below is walked one component at a time from a
// descriptor of the destination (openat/mkdirat/unlinkat with O_NOFOLLOW): a ".." component is refused,
// a component that is a symbolic link is refused instead of followed, and a name holding NUL is refused
// before any system call sees it (as a C string it would silently end at the NUL). A file is always
// created anew (O_CREAT|O_EXCL|O_NOFOLLOW) after unlinking whatever was at its place: a symbolic link
// planted there is replaced rather than written through, and a read-only file from an earlier
// extraction does not stop an unprivileged user. Modes go through fchmod on the open descriptor, so
// nothing is resolved by name a second time.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/file_util.hpp"
#include "common/io_error.hpp"

namespace common {

struct ExtractError {
    enum class Kind {
        Io,             // the system refused an operation; `io` holds its text
        Traversal,      // a ".." component
        NulInPath,      // the path holds U+0000
        SymlinkInPath,  // a component inside the destination is a symbolic link
    };
    Kind kind;
    std::string path;  // the relative path that was being created
    IoError io;        // Kind::Io only

    // A self-contained text for callers without wording of their own.
    std::string message() const;
};

template <class T>
using ExtractResult = std::expected<T, ExtractError>;

// Refuses NUL and ".." in a relative entry path before anything touches the disk. Leading '/', empty
// and "." components are harmless: every walk starts at the destination.
ExtractResult<void> check_relative_path(std::string_view rel);

// Applies permission bits (setuid, setgid and sticky included) to an open file.
ExtractResult<void> set_permissions(const UniqueFd& fd, std::uint32_t mode);

class ExtractRoot {
public:
    // Creates `dest` and its missing parents (0o777 less umask; existing directories are fine) and opens
    // it. The destination itself is the caller's choice, so symbolic links in `dest` are followed; only
    // the paths below it are constrained. An empty `dest` means the current directory.
    static ExtractResult<ExtractRoot> open(const std::string& dest);

    ExtractRoot(ExtractRoot&&) noexcept = default;
    ExtractRoot& operator=(ExtractRoot&&) noexcept = default;

    // Creates every missing directory of `rel` (0o777 less umask); existing directories are fine.
    ExtractResult<void> create_directories(std::string_view rel);

    // Creates the regular file `rel` with `creation_mode` less umask, replacing what was there, and
    // returns it open for writing. Missing parent directories are created first.
    ExtractResult<UniqueFd> create_file(std::string_view rel, std::uint32_t creation_mode = 0666);

    // create_file, then all of `data`, then the permission bits when given (after the data: writing
    // clears setuid and setgid for an unprivileged writer).
    ExtractResult<void> write_file(std::string_view rel, std::span<const std::uint8_t> data,
                                   std::optional<std::uint32_t> permissions = std::nullopt);

    int fd() const { return root_.get(); }

private:
    explicit ExtractRoot(UniqueFd root) : root_(std::move(root)) {}
    // Walks `rel` (a directory path) from the root, creating missing components when asked.
    ExtractResult<UniqueFd> open_directory(std::string_view rel, bool create);

    UniqueFd root_;
    // The parent directory of the last file created: archives list siblings together, so most files
    // skip the walk. The descriptor pins the directory that was checked.
    std::string cached_parent_;
    UniqueFd cached_parent_fd_;
};

}  // namespace common
