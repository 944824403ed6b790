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
//
// A file is handed out as a PendingFile: unless it is kept once complete, dropping it removes it, so an
// entry whose data cannot be read or written leaves no partial file behind. The directories of the
// current path stay open between entries (archives and walks list a directory's entries together), so
// the cost of an extraction grows with its entries, not with entries times depth.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

    // A self-contained text for callers without wording of their own; an I/O failure names the path.
    std::string message() const;
};

template <class T>
using ExtractResult = std::expected<T, ExtractError>;

// Refuses NUL and ".." in a relative entry path before anything touches the disk. Leading '/', empty
// and "." components are harmless: every walk starts at the destination.
ExtractResult<void> check_relative_path(std::string_view rel);

// Applies permission bits (setuid, setgid and sticky included) to an open file.
ExtractResult<void> set_permissions(const UniqueFd& fd, std::uint32_t mode);

// `text` with the entry it is about named in front, unless it names the entry already: a reader's
// failure while an entry is extracted ("fork data ends early") says which entry it was.
std::string naming_entry(std::string_view entry_path, std::string text);

// A regular file being written below the destination. Dropped without keep(), it is removed.
class PendingFile {
public:
    PendingFile(PendingFile&&) noexcept = default;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    int fd() const { return fd_.get(); }
    const UniqueFd& descriptor() const { return fd_; }
    // Closes the file and keeps it. A failed close (NFS reports delayed write errors there) removes it.
    ExtractResult<void> keep();

private:
    friend class ReservedFile;
    PendingFile(std::shared_ptr<const UniqueFd> parent, std::string leaf, std::string rel, UniqueFd fd)
        : parent_(std::move(parent)), leaf_(std::move(leaf)), rel_(std::move(rel)), fd_(std::move(fd)) {}
    void discard();

    std::shared_ptr<const UniqueFd> parent_;  // null once kept or discarded (or moved from)
    std::string leaf_;
    std::string rel_;
    UniqueFd fd_;
};

// The place of a regular file below the destination: its parent directory, checked and held open, and
// its name. ExtractRoot makes it on the extraction's thread; the file itself can then be created from
// any thread (the parallel extraction creates and writes files on the pool).
class ReservedFile {
public:
    ReservedFile() = default;
    // Replaces what is at the place with a new empty file (`creation_mode` less umask), open for writing.
    ExtractResult<PendingFile> create(std::uint32_t creation_mode = 0666) const;
    const std::string& rel() const { return rel_; }

private:
    friend class ExtractRoot;
    ReservedFile(std::shared_ptr<const UniqueFd> parent, std::string leaf, std::string rel)
        : parent_(std::move(parent)), leaf_(std::move(leaf)), rel_(std::move(rel)) {}

    std::shared_ptr<const UniqueFd> parent_;
    std::string leaf_;
    std::string rel_;
};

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
    ExtractResult<PendingFile> create_file(std::string_view rel, std::uint32_t creation_mode = 0666);
    // The first half of create_file: the path checked and the parent directories created and held.
    ExtractResult<ReservedFile> reserve_file(std::string_view rel);

    // create_file, then all of `data`, then the permission bits when given (after the data: writing
    // clears setuid and setgid for an unprivileged writer), then keep. On failure nothing stays.
    ExtractResult<void> write_file(std::string_view rel, std::span<const std::uint8_t> data,
                                   std::optional<std::uint32_t> permissions = std::nullopt);

    int fd() const { return root_->get(); }

private:
    explicit ExtractRoot(UniqueFd root) : root_(std::make_shared<const UniqueFd>(std::move(root))) {}
    // Walks `rel` (a directory path) from the deepest directory it shares with the path held open,
    // creating missing components when asked.
    ExtractResult<std::shared_ptr<const UniqueFd>> open_directory(std::string_view rel, bool create);
    // Closes the shallowest held directories past kMaxHeldDirectories.
    void release_excess();

    struct HeldDirectory {
        std::string name;
        std::shared_ptr<const UniqueFd> fd;  // null once released; reopened from above when needed
    };
    std::shared_ptr<const UniqueFd> root_;
    // The directories of the last path walked, root first; each descriptor pins the directory that was
    // checked when it was opened.
    std::vector<HeldDirectory> held_;
};

}  // namespace common
