#include "common/safe_extract.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "common/relative_path.hpp"
#include "common/text.hpp"

namespace common {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kHiddenFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Clashes of random hidden names (another extraction into the same folder) are retried this often.
constexpr int kHiddenNameAttempts = 16;
// From the deepest open directory of the held path, this many components or fewer are walked with
// openat; more are resolved by openat2 from there.
constexpr std::size_t kWalkAtMost = 2;
// The longest path given to one openat2: PATH_MAX counts the terminating NUL.
constexpr std::size_t kPieceBytes = PATH_MAX;

std::atomic<bool> g_no_openat2{false};
// Directories of the current path kept open: deeper paths keep their deepest directories open and
// reopen the shallower ones from above when a later entry goes back up. 64 leaves most of the usual
// 1024 descriptors to the embedding program while covering the depth of any real tree.
constexpr std::size_t kMaxHeldDirectories = 64;

ExtractError io_failure(std::string_view path, int error_number) {
    return ExtractError{ExtractError::Kind::Io, std::string(path), os_error(error_number)};
}

ExtractError path_failure(ExtractError::Kind kind, std::string_view path) {
    return ExtractError{kind, std::string(path), {}};
}

// The components of `rel` below the root, or its refusal as an extraction error.
ExtractResult<std::vector<std::string_view>> relative_components(std::string_view rel) {
    auto parts = normalize_relative(rel);
    if (parts) return std::move(*parts);
    const auto kind =
        parts.error() == PathRefusal::Traversal ? ExtractError::Kind::Traversal : ExtractError::Kind::NulInPath;
    return std::unexpected(path_failure(kind, rel));
}

// Splits "a/b/c" into "a/b" and "c"; trailing slashes belong to neither.
std::pair<std::string_view, std::string_view> split_leaf(std::string_view rel) {
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view{}, rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// mkdir -p for the caller-chosen destination: ordinary path resolution, existing directories accepted.
std::expected<void, int> make_destination(const std::string& dest) {
    for (std::size_t i = 1; i <= dest.size(); ++i) {
        if (i != dest.size() && dest[i] != '/') continue;
        if (dest[i - 1] == '/') continue;
        std::string prefix = dest.substr(0, i);
        if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) continue;
        return std::unexpected(errno);
    }
    return {};
}

// Hidden names in the entry's own folder (a rename stays on one filesystem), random so that concurrent
// extractions into one folder do not meet; the generator is seeded once per thread.
std::string hidden_name() {
    thread_local std::uint64_t state = [] {
        std::uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<std::uint64_t>(::getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&seed);
        return seed;
    }();
    // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    char name[32];
    std::snprintf(name, sizeof name, ".morv-%016llx", static_cast<unsigned long long>(z));
    return name;
}

FileIdentity identity_of(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino}; }

bool is_inode(int dir, const std::string& name, FileIdentity identity) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(st) == identity;
}

// Removes a name this extraction gave, unless what it names now is another file.
void unlink_if_ours(int dir, const std::string& name, FileIdentity identity) {
    if (is_inode(dir, name, identity)) ::unlinkat(dir, name.c_str(), 0);
}

// Names the anonymous file open at `fd` `name` in `dir`. AT_EMPTY_PATH costs no path lookup, but older
// kernels grant it only with CAP_DAC_READ_SEARCH (ENOENT otherwise, remembered); linking through /proc
// needs no privilege.
std::atomic<bool> g_no_empty_path_link{false};

bool link_anonymous(int fd, int dir, const std::string& name) {
    if (!g_no_empty_path_link.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
        g_no_empty_path_link.store(true, std::memory_order_relaxed);
    }
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// A fresh hidden name in `dir` made by `make(name)`, which fails with EEXIST when the name is taken.
template <class Make>
std::expected<std::string, int> with_hidden_name(Make&& make) {
    for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
        std::string name = hidden_name();
        if (make(name)) return name;
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// RESOLVE_BENEATH refuses ".." and absolute escapes and RESOLVE_NO_SYMLINKS every symbolic link on the
// way, the last component included, so the kernel does in one call what the walk checks one component
// at a time.
int openat2_directory(int root, const std::string& path) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
}

// Symbolic links followed in a caller's path before the chain counts as a loop, as the kernel counts
// them.
constexpr int kMaxLinkHops = 40;

// Where a caller's path ends once its symbolic links are followed: the target of its last link (the
// path itself when it is none), with its lstat when something is there.
std::expected<std::string, int> final_target(const std::string& path, struct stat& st, bool& exists) {
    std::string here = path;
    for (int hops = 0;; ++hops) {
        if (::lstat(here.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::unexpected(errno);
            exists = false;
            return here;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            return here;
        }
        if (hops == kMaxLinkHops) return std::unexpected(ELOOP);
        char text[PATH_MAX];
        const ssize_t n = ::readlink(here.c_str(), text, sizeof text);
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return std::unexpected(ENOENT);
        if (static_cast<std::size_t>(n) == sizeof text) return std::unexpected(ENAMETOOLONG);
        const std::string_view target(text, static_cast<std::size_t>(n));
        // A relative link is relative to the folder holding it.
        const std::size_t slash = here.rfind('/');
        if (target.front() == '/' || slash == std::string::npos) here.assign(target);
        else here = here.substr(0, slash + 1).append(target);
    }
}

}  // namespace

void remove_if_unchanged(const CreatedDirectory& dir) {
    const int parent = dir.parent->get();
    if (is_inode(parent, dir.name, dir.identity)) ::unlinkat(parent, dir.name.c_str(), AT_REMOVEDIR);
}

std::string ExtractError::message() const {
    switch (kind) {
        case Kind::Io: return path.empty() ? io.message : path + ": " + io.message;
        case Kind::Traversal: return "path traversal detected: " + path;
        case Kind::NulInPath: return "path contains a NUL character: " + quoted(path);
        case Kind::SymlinkInPath: return "refusing to follow a symbolic link inside the destination: " + path;
    }
    return path;
}

ExtractResult<void> check_relative_path(std::string_view rel) {
    if (auto parts = relative_components(rel); !parts) return std::unexpected(std::move(parts.error()));
    return {};
}

ExtractResult<void> set_permissions(const UniqueFd& fd, std::uint32_t mode) {
    if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return std::unexpected(io_failure({}, errno));
    return {};
}

ExtractResult<ExtractRoot> ExtractRoot::open(const std::string& dest) {
    if (has_nul(dest)) return std::unexpected(path_failure(ExtractError::Kind::NulInPath, dest));
    const std::string where = dest.empty() ? std::string(".") : dest;
    if (auto made = make_destination(where); !made) return std::unexpected(io_failure(dest, made.error()));
    int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_failure(dest, errno));
    return ExtractRoot(UniqueFd(fd));
}

ExtractResult<std::shared_ptr<const UniqueFd>> ExtractRoot::open_directory(std::string_view rel, bool create) {
    auto parts = relative_components(rel);
    if (!parts) return std::unexpected(std::move(parts.error()));
    const std::vector<std::string_view>& wanted = *parts;
    if (wanted.empty()) return root_;
    std::size_t shared = 0;
    while (shared < wanted.size() && shared < held_.size() && held_[shared].name == wanted[shared]) ++shared;
    held_.resize(shared);
    if (shared == wanted.size() && held_.back().fd) return held_.back().fd;

    std::size_t depth = held_.size();
    while (depth > 0 && !held_[depth - 1].fd) --depth;
    if (wanted.size() - depth > kWalkAtMost && !g_no_openat2.load(std::memory_order_relaxed)) {
        // The rest of the path from the deepest directory held open, in pieces short enough for one
        // openat2 each (the kernel refuses a path of PATH_MAX bytes or more): a path thousands of levels
        // deep costs a few calls, not one per level. Each piece stays beneath the directory it starts
        // from, which is beneath the root.
        std::shared_ptr<const UniqueFd> here = depth > 0 ? held_[depth - 1].fd : root_;
        std::string piece;
        while (depth < wanted.size()) {
            std::size_t end = depth;
            piece.clear();
            while (end < wanted.size() && piece.size() + !piece.empty() + wanted[end].size() < kPieceBytes) {
                if (!piece.empty()) piece += '/';
                piece += wanted[end++];
            }
            if (end == depth) break;  // one over-long name: the walk refuses it by name
            const int fd = openat2_directory(here->get(), piece);
            if (fd < 0) {
                if (errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
                // Anything else (a missing directory to create, a symbolic link, an escape, a rename
                // racing the lookup) goes through the walk from here, which creates what is missing and
                // names the failing component.
                break;
            }
            here = std::make_shared<const UniqueFd>(fd);
            for (; depth < end; ++depth) {
                if (depth == held_.size()) held_.push_back(HeldDirectory{std::string(wanted[depth]), nullptr});
            }
            held_[end - 1].fd = here;
        }
        if (depth == wanted.size()) {
            release_excess();
            return here;
        }
    }
    return walk_directory(rel, wanted, create);
}

ExtractResult<std::shared_ptr<const UniqueFd>> ExtractRoot::walk_directory(std::string_view rel,
                                                                           const std::vector<std::string_view>& wanted,
                                                                           bool create) {
    // The deepest held directory with an open descriptor; released ones below it are opened again.
    std::size_t open_depth = held_.size();
    while (open_depth > 0 && !held_[open_depth - 1].fd) --open_depth;
    std::shared_ptr<const UniqueFd> here = open_depth > 0 ? held_[open_depth - 1].fd : root_;

    for (std::size_t depth = open_depth; depth < wanted.size(); ++depth) {
        const std::string_view c = wanted[depth];
        const std::size_t walked = static_cast<std::size_t>(c.data() - rel.data()) + c.size();
        const std::string name(c);
        const int parent = here->get();
        int fd = ::openat(parent, name.c_str(), kDirectoryFlags);
        bool made = false;
        if (fd < 0 && errno == ENOENT && create) {
            // A concurrent creator (EEXIST) is as good as our own mkdir; the openat below decides.
            if (::mkdirat(parent, name.c_str(), 0777) == 0) made = true;
            else if (errno != EEXIST) return std::unexpected(io_failure(rel.substr(0, walked), errno));
            fd = ::openat(parent, name.c_str(), kDirectoryFlags);
        }
        if (fd < 0) {
            int err = errno;
            struct stat st {};
            if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return std::unexpected(path_failure(ExtractError::Kind::SymlinkInPath, rel.substr(0, walked)));
            return std::unexpected(io_failure(rel.substr(0, walked), err));
        }
        auto opened = std::make_shared<const UniqueFd>(fd);
        if (made) {
            struct stat st {};
            if (::fstat(fd, &st) == 0) created_.push_back(CreatedDirectory{here, name, identity_of(st)});
        }
        here = std::move(opened);
        if (depth < held_.size()) held_[depth].fd = here;
        else held_.push_back(HeldDirectory{name, here});
    }
    release_excess();
    return here;
}

void ExtractRoot::release_excess() {
    std::size_t open = 0;
    for (const auto& d : held_) open += d.fd ? 1 : 0;
    for (auto& d : held_) {
        if (open <= kMaxHeldDirectories) break;
        if (d.fd) {
            d.fd.reset();
            --open;
        }
    }
}

ExtractResult<void> ExtractRoot::create_directories(std::string_view rel) {
    auto dir = open_directory(rel, true);
    if (!dir) return std::unexpected(dir.error());
    return {};
}

ExtractResult<ReservedFile> ExtractRoot::reserve_file(std::string_view rel) {
    if (auto ok = check_relative_path(rel); !ok) return std::unexpected(ok.error());
    auto [parent, leaf] = split_leaf(rel);
    // "dir/" or "dir/." name a directory, never a file; say so the way open(2) would.
    if (leaf.empty() || leaf == "." || rel.back() == '/') return std::unexpected(io_failure(rel, EISDIR));

    auto dir = open_directory(parent, true);
    if (!dir) return std::unexpected(dir.error());
    return ReservedFile(std::move(*dir), std::string(leaf), std::string(rel));
}

ExtractResult<std::pair<std::shared_ptr<const UniqueFd>, std::string>> ExtractRoot::locate_file(std::string_view rel) {
    if (auto ok = check_relative_path(rel); !ok) return std::unexpected(ok.error());
    auto [parent, leaf] = split_leaf(rel);
    auto dir = open_directory(parent, false);
    if (!dir) return std::unexpected(dir.error());
    return std::pair{std::move(*dir), std::string(leaf)};
}

std::expected<PendingFile, std::pair<ExtractError, int>> ReservedFile::make(std::uint32_t creation_mode) const {
    const auto mode = static_cast<mode_t>(creation_mode & 0777);
    const int dir = parent_->get();
    auto refused = [&](int err) { return std::unexpected(std::pair{io_failure(rel_, err), err}); };
    int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    std::string hidden;
    if (fd < 0) {
        // Filesystems without O_TMPFILE say EOPNOTSUPP; kernels that predate it see O_DIRECTORY and say
        // EISDIR (or EINVAL). The file is then made under a hidden name of its own.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return refused(errno);
        auto named = with_hidden_name([&](const std::string& name) {
            fd = ::openat(dir, name.c_str(), kHiddenFileFlags, mode);
            return fd >= 0;
        });
        if (!named) return refused(named.error());
        hidden = std::move(*named);
    }
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        if (!hidden.empty()) ::unlinkat(dir, hidden.c_str(), 0);
        return refused(err);
    }
    return PendingFile(parent_, leaf_, rel_, std::move(owned), std::move(hidden), identity_of(st));
}

ExtractResult<PendingFile> ReservedFile::create(std::uint32_t creation_mode) const {
    auto file = make(creation_mode);
    if (!file) return std::unexpected(std::move(file.error().first));
    return std::move(*file);
}

ExtractResult<bool> ReservedFile::link_to(const UniqueFd& target_parent, const std::string& target_leaf,
                                          FileIdentity identity) const {
    const int dir = parent_->get();
    // Flags 0: a symbolic link put in the target's place is linked as itself, never followed, and then
    // fails the inode check.
    auto linked = with_hidden_name([&](const std::string& name) {
        return ::linkat(target_parent.get(), target_leaf.c_str(), dir, name.c_str(), 0) == 0;
    });
    if (!linked) {
        const int err = linked.error();
        if (err == EXDEV || err == EPERM || err == EMLINK || err == ENOENT || err == EOPNOTSUPP) return false;
        return std::unexpected(io_failure(rel_, err));
    }
    const std::string& hidden = *linked;
    if (!is_inode(dir, hidden, identity)) {
        ::unlinkat(dir, hidden.c_str(), 0);
        return false;
    }
    if (::renameat(dir, hidden.c_str(), dir, leaf_.c_str()) != 0) {
        const int err = errno;
        unlink_if_ours(dir, hidden, identity);
        return std::unexpected(io_failure(rel_, err));
    }
    // Renaming a name over another name of the same inode does nothing and leaves both.
    unlink_if_ours(dir, hidden, identity);
    return true;
}

ExtractResult<PendingFile> ExtractRoot::create_file(std::string_view rel, std::uint32_t creation_mode) {
    auto place = reserve_file(rel);
    if (!place) return std::unexpected(place.error());
    return place->create(creation_mode);
}

ExtractResult<void> ExtractRoot::write_file(std::string_view rel, std::span<const std::uint8_t> data,
                                            std::optional<std::uint32_t> permissions) {
    auto file = create_file(rel);
    if (!file) return std::unexpected(file.error());
    if (auto w = write_all(file->fd(), data); !w)
        return std::unexpected(ExtractError{ExtractError::Kind::Io, std::string(rel), w.error()});
    if (permissions) {
        if (auto p = set_permissions(file->descriptor(), *permissions); !p) {
            ExtractError e = p.error();
            e.path.assign(rel);
            return std::unexpected(std::move(e));
        }
    }
    return file->keep();
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        parent_ = std::move(other.parent_);
        leaf_ = std::move(other.leaf_);
        rel_ = std::move(other.rel_);
        fd_ = std::move(other.fd_);
        hidden_ = std::move(other.hidden_);
        identity_ = other.identity_;
        named_ = other.named_;
    }
    return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
    if (!parent_) return;
    fd_ = UniqueFd();
    // An anonymous file vanishes with its descriptor; a name it was given is removed while it is still ours.
    if (named_) unlink_if_ours(parent_->get(), leaf_, identity_);
    else if (!hidden_.empty()) unlink_if_ours(parent_->get(), hidden_, identity_);
    parent_.reset();
}

ExtractResult<bool> PendingFile::name_if_free() {
    if (!parent_ || named_ || !hidden_.empty()) return false;
    // linkat never replaces: a name that is taken (EEXIST) is left to keep(), which renames over it.
    if (!link_anonymous(fd_.get(), parent_->get(), leaf_)) {
        if (errno == EEXIST) return false;
        const int err = errno;
        discard();
        return std::unexpected(io_failure(rel_, err));
    }
    named_ = true;
    const int fd = fd_.release();
    if (::close(fd) != 0 && errno != EINTR) {
        const int err = errno;
        discard();
        return std::unexpected(io_failure(rel_, err));
    }
    return true;
}

ExtractResult<void> PendingFile::keep() {
    if (!parent_) return {};
    const int dir = parent_->get();
    if (hidden_.empty()) {
        // A fresh destination needs no rename: the file is linked under its own name at once.
        auto named = name_if_free();
        if (!named) return std::unexpected(std::move(named.error()));
        if (named_) {
            parent_.reset();
            return {};
        }
        auto linked = with_hidden_name([&](const std::string& name) { return link_anonymous(fd_.get(), dir, name); });
        if (!linked) {
            discard();
            return std::unexpected(io_failure(rel_, linked.error()));
        }
        hidden_ = std::move(*linked);
    }
    const int fd = fd_.release();
    if (::close(fd) != 0 && errno != EINTR) {
        const int err = errno;
        discard();
        return std::unexpected(io_failure(rel_, err));
    }
    // One rename replaces what is at the name (a symbolic link there is replaced, not followed) or
    // fails, leaving it: a directory there is "Is a directory".
    if (!is_inode(dir, hidden_, identity_)) {
        discard();
        return std::unexpected(io_failure(rel_, ENOENT));
    }
    if (::renameat(dir, hidden_.c_str(), dir, leaf_.c_str()) != 0) {
        const int err = errno;
        discard();
        return std::unexpected(io_failure(rel_, err));
    }
    parent_.reset();
    return {};
}

ExtractResult<TargetFile> TargetFile::open(const std::string& path) {
    auto failed = [](int err) { return std::unexpected(io_failure({}, err)); };
    if (path.empty()) return failed(ENOENT);
    if (has_nul(path)) return failed(EINVAL);
    struct stat st {};
    bool exists = false;
    auto final = final_target(path, st, exists);
    if (!final) return failed(final.error());

    TargetFile out;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or FIFO cannot be replaced by renaming, and its reader waits for the data there. A
        // directory fails here as "Is a directory".
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return failed(errno);
        out.way_ = Way::Through;
        out.fd_ = UniqueFd(fd);
        return out;
    }

    const std::size_t slash = final->rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : final->substr(0, slash);
    const std::string leaf = slash == std::string::npos ? *final : final->substr(slash + 1);
    // "dir/" names a directory, never a file; say so the way open(2) would.
    if (leaf.empty() || leaf == "." || leaf == "..") return failed(EISDIR);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return failed(errno);
    const ReservedFile place(std::make_shared<const UniqueFd>(dir), leaf, path);
    // Until it is kept, a file replacing another is its owner's alone: the data may be private.
    auto made = place.make(exists ? 0600 : 0666);
    if (made) {
        out.way_ = Way::Replace;
        out.pending_.emplace(std::move(*made));
        out.replaces_ = exists;
        out.mode_ = st.st_mode;
        out.uid_ = st.st_uid;
        out.gid_ = st.st_gid;
        return out;
    }
    const int refused = made.error().second;
    if (!exists || (refused != EACCES && refused != EPERM)) return failed(refused);
    // The folder refuses new entries while the file itself may be written, as the caller's own program
    // would write it. O_NONBLOCK: a FIFO put there since the lstat must not hang the call; it is then
    // refused like the folder.
    const int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed(refused);
    UniqueFd owned(fd);
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) return failed(refused);
    out.way_ = Way::InPlace;
    out.fd_ = std::move(owned);
    return out;
}

ExtractResult<void> TargetFile::keep() {
    auto failed = [](int err) { return std::unexpected(io_failure({}, err)); };
    if (pending_) {
        if (replaces_) {
            // After the data: writing clears setuid and setgid. Only a privileged process may give the
            // file away; anyone else keeps it as their own.
            if (::fchown(pending_->fd(), uid_, gid_) != 0 && errno != EPERM) return failed(errno);
            if (::fchmod(pending_->fd(), mode_ & 07777) != 0) return failed(errno);
        }
        auto kept = pending_->keep();
        pending_.reset();
        if (!kept) return std::unexpected(ExtractError{ExtractError::Kind::Io, {}, std::move(kept.error().io)});
        return {};
    }
    if (fd_ && ::close(fd_.release()) != 0 && errno != EINTR) return failed(errno);
    return {};
}

}  // namespace common
