#pragma once
// Writing archive entries below a destination directory without ever leaving it.
//
// Entry names come from the archive, so every path below is resolved from a descriptor of the
// destination in a way that cannot leave it: one openat2 call with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS
// where the kernel has it, else (and to name the failing component) a walk of one component at a time
// with O_NOFOLLOW. A ".." component is refused, a component that is a symbolic link is refused instead of
// followed, and a name holding NUL is refused before any system call sees it (as a C string it would
// silently end at the NUL).
//
// A file is written as an anonymous file in its folder (O_TMPFILE, or a hidden randomly named file
// where the filesystem refuses that) and only given its name once it is kept: linked under a hidden
// name and renamed over the entry's name, one atomic replacement. Until then nothing the user had at
// that name is touched, a symbolic link planted there is replaced rather than written through, a
// read-only file from an earlier extraction does not stop an unprivileged user, and two extractions
// into one folder never see each other's half-written files. Modes go through fchmod on the open
// descriptor, so nothing is resolved by name a second time.
//
// A file is handed out as a PendingFile: unless it is kept once complete, dropping it removes what it
// made (identified by its inode, never by name alone), so an entry whose data cannot be read or written
// leaves nothing behind. The directory of the current path stays open between entries (archives and
// walks list a directory's entries together).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// Which file an inode is: what cleanup and link checks compare, instead of trusting a name.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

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
    FileIdentity identity() const { return identity_; }
    // Gives the file its name, replacing what is there (a directory there fails as "Is a directory"),
    // and closes it. On failure (a failed close: NFS reports delayed write errors there) nothing stays.
    ExtractResult<void> keep();
    // Gives an anonymous file its name at once, and closes it, when nothing is at that name yet: a
    // parallel extraction names its files on the pool instead of one after another at their turn. Until
    // keep(), the name stays revocable: a file dropped without keep() takes it back if it still names
    // this inode. False, changing nothing: the name is taken (or the file has a hidden name of its own),
    // and keep() replaces what is there at the file's turn. Any other refusal drops the file. keep()
    // names a fresh place through this too.
    ExtractResult<bool> name_if_free();

private:
    friend class ReservedFile;
    friend class TargetFile;
    PendingFile(std::shared_ptr<const UniqueFd> parent, std::string leaf, std::string rel, UniqueFd fd,
                std::string hidden, FileIdentity identity)
        : parent_(std::move(parent)),
          leaf_(std::move(leaf)),
          rel_(std::move(rel)),
          fd_(std::move(fd)),
          hidden_(std::move(hidden)),
          identity_(identity) {}
    void discard();

    std::shared_ptr<const UniqueFd> parent_;  // null once kept or discarded (or moved from)
    std::string leaf_;
    std::string rel_;
    UniqueFd fd_;
    std::string hidden_;  // the hidden name the file has in its folder; empty while it is anonymous
    FileIdentity identity_;
    bool named_ = false;  // linked under leaf_ and closed by name_if_free
};

// The place of a regular file below the destination: its parent directory, checked and held open, and
// its name. ExtractRoot makes it on the extraction's thread; the file itself can then be created from
// any thread (the parallel extraction creates and writes files on the pool).
class ReservedFile {
public:
    ReservedFile() = default;
    // A new empty file (`creation_mode` less umask) for this place, open for writing; nothing is at the
    // place until it is kept.
    ExtractResult<PendingFile> create(std::uint32_t creation_mode = 0666) const;
    // Makes the place a hard link to `target` in `target_parent` (never following a symbolic link there),
    // replacing what is at the place, once the new link is checked to be the inode `identity`. Returns
    // false, changing nothing, when the system refuses the link (another filesystem, a filesystem
    // without hard links, too many links) or the target is no longer that inode: the caller copies.
    ExtractResult<bool> link_to(const UniqueFd& target_parent, const std::string& target_leaf,
                                FileIdentity identity) const;
    const std::string& rel() const { return rel_; }
    bool valid() const { return parent_ != nullptr; }

private:
    friend class ExtractRoot;
    friend class TargetFile;
    ReservedFile(std::shared_ptr<const UniqueFd> parent, std::string leaf, std::string rel)
        : parent_(std::move(parent)), leaf_(std::move(leaf)), rel_(std::move(rel)) {}
    // create(), with the system's error number where it refused to make the file.
    std::expected<PendingFile, std::pair<ExtractError, int>> make(std::uint32_t creation_mode) const;

    std::shared_ptr<const UniqueFd> parent_;
    std::string leaf_;
    std::string rel_;
};

// A file that a caller names by a path of its own choosing, not an entry below a destination (a
// partition written to a file). Its symbolic links are the caller's and are followed to the end of the
// chain; what is found there decides how the file is written:
//   Replace: nothing, or a regular file (a dangling link's target, a linked file): a new file in that
//            file's folder, as for an entry, put in its place whole when kept. A link stays a link.
//   InPlace: a regular file in a folder that refuses new entries (no write permission, immutable): the
//            file itself, open for writing and not yet truncated, so that the caller can make sure of
//            its data before the first byte of the old one is lost.
//   Through: anything else (a device, a FIFO): opened for writing and truncated, as any program would.
// Dropped without keep(), a Replace file is removed; the other two are only closed.
class TargetFile {
public:
    enum class Way { Replace, InPlace, Through };

    // Errors are Kind::Io without a path: the caller has the path.
    static ExtractResult<TargetFile> open(const std::string& path);

    TargetFile(TargetFile&&) noexcept = default;
    TargetFile& operator=(TargetFile&&) noexcept = default;

    Way way() const { return way_; }
    int fd() const { return pending_ ? pending_->fd() : fd_.get(); }
    // Replace: the new file takes the permission bits of the file it replaces (and its owner, where the
    // process may give files away) and then its name. InPlace and Through: the descriptor is closed,
    // which is where NFS reports delayed write errors.
    ExtractResult<void> keep();

private:
    TargetFile() = default;

    Way way_ = Way::Through;
    std::optional<PendingFile> pending_;  // Replace
    UniqueFd fd_;                         // InPlace, Through
    bool replaces_ = false;               // Replace over an existing file, whose owner and mode follow
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A directory an extraction made itself (its mkdirat succeeded): what undoing it needs, by descriptor
// and inode.
struct CreatedDirectory {
    std::shared_ptr<const UniqueFd> parent;
    std::string name;
    FileIdentity identity;
};

// Removes `dir` if it is still the directory that was made and is empty; anything else stays.
void remove_if_unchanged(const CreatedDirectory& dir);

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

    // Creates the regular file `rel` with `creation_mode` less umask, which replaces what is there once
    // kept, and returns it open for writing. Missing parent directories are created first.
    ExtractResult<PendingFile> create_file(std::string_view rel, std::uint32_t creation_mode = 0666);
    // The first half of create_file: the path checked and the parent directories created and held.
    ExtractResult<ReservedFile> reserve_file(std::string_view rel);

    // create_file, then all of `data`, then the permission bits when given (after the data: writing
    // clears setuid and setgid for an unprivileged writer), then keep. On failure nothing stays.
    ExtractResult<void> write_file(std::string_view rel, std::span<const std::uint8_t> data,
                                   std::optional<std::uint32_t> permissions = std::nullopt);

    // The parent directory of a file already below the destination, without creating anything, and
    // the file's name in it; for linking to a file that was extracted earlier.
    ExtractResult<std::pair<std::shared_ptr<const UniqueFd>, std::string>> locate_file(std::string_view rel);

    // The directories made since the last call, parents before children.
    std::vector<CreatedDirectory> take_created() { return std::exchange(created_, {}); }

    int fd() const { return root_->get(); }

private:
    explicit ExtractRoot(UniqueFd root) : root_(std::make_shared<const UniqueFd>(std::move(root))) {}
    // Opens `rel` (a directory path): the directory held open when it is the same, else one openat2 from
    // the root, else a walk from the deepest directory it shares with the path held open, creating
    // missing components when asked.
    ExtractResult<std::shared_ptr<const UniqueFd>> open_directory(std::string_view rel, bool create);
    ExtractResult<std::shared_ptr<const UniqueFd>> walk_directory(std::string_view rel,
                                                                  const std::vector<std::string_view>& wanted,
                                                                  bool create);
    // Closes the shallowest held directories past kMaxHeldDirectories.
    void release_excess();

    struct HeldDirectory {
        std::string name;
        std::shared_ptr<const UniqueFd> fd;  // null once released; reopened from above when needed
    };
    std::shared_ptr<const UniqueFd> root_;
    // The directories of the last path opened, root first; each descriptor pins the directory that was
    // checked when it was opened. After an openat2 only the deepest is open.
    std::vector<HeldDirectory> held_;
    std::vector<CreatedDirectory> created_;
};

}  // namespace common
