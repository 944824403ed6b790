#include "common/safe_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/relative_path.hpp"
#include "common/text.hpp"

namespace common {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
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
    const auto kind = parts.error() == PathRefusal::Traversal ? ExtractError::Kind::Traversal
                                                              : ExtractError::Kind::NulInPath;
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

}  // namespace

std::string ExtractError::message() const {
    switch (kind) {
        case Kind::Io: return path.empty() ? io.message : path + ": " + io.message;
        case Kind::Traversal: return "path traversal detected: " + path;
        case Kind::NulInPath: return "path contains a NUL character: " + quoted(path);
        case Kind::SymlinkInPath: return "refusing to follow a symbolic link inside the destination: " + path;
    }
    return path;
}

std::string naming_entry(std::string_view entry_path, std::string text) {
    // Readers that name the entry themselves put it last ("compressed file: /a/b").
    const bool named = text.ends_with(entry_path) &&
                       (text.size() == entry_path.size() || text[text.size() - entry_path.size() - 1] == ' ');
    if (entry_path.empty() || named) return text;
    return std::string(entry_path) + ": " + text;
}

ExtractResult<void> check_relative_path(std::string_view rel) {
    if (auto parts = relative_components(rel); !parts) return std::unexpected(std::move(parts.error()));
    return {};
}

ExtractResult<void> set_permissions(const UniqueFd& fd, std::uint32_t mode) {
    if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
        return std::unexpected(io_failure({}, errno));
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
    std::size_t shared = 0;
    while (shared < wanted.size() && shared < held_.size() && held_[shared].name == wanted[shared]) ++shared;
    held_.resize(shared);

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
        if (fd < 0 && errno == ENOENT && create) {
            // A concurrent creator (EEXIST) is as good as our own mkdir; the openat below decides.
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(io_failure(rel.substr(0, walked), errno));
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
        here = std::make_shared<const UniqueFd>(fd);
        if (depth < held_.size())
            held_[depth].fd = here;
        else
            held_.push_back(HeldDirectory{name, here});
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

ExtractResult<PendingFile> ReservedFile::create(std::uint32_t creation_mode) const {
    const auto mode = static_cast<mode_t>(creation_mode & 0777);
    int fd = ::openat(parent_->get(), leaf_.c_str(), kNewFileFlags, mode);
    // Anything already there (O_EXCL refuses even a symbolic link) is removed and the file made anew: a
    // planted symlink is replaced rather than followed, and a read-only file left by an earlier run is
    // replaced rather than opened (which would fail for an unprivileged user). A fresh destination
    // costs no unlink.
    if (fd < 0 && errno == EEXIST) {
        if (::unlinkat(parent_->get(), leaf_.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(io_failure(rel_, errno));
        fd = ::openat(parent_->get(), leaf_.c_str(), kNewFileFlags, mode);
    }
    if (fd < 0) return std::unexpected(io_failure(rel_, errno));
    return PendingFile(parent_, leaf_, rel_, UniqueFd(fd));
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
    if (auto w = write_all(file->fd(), data); !w) return std::unexpected(ExtractError{ExtractError::Kind::Io, std::string(rel), w.error()});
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
    }
    return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
    if (!parent_) return;
    fd_ = UniqueFd();
    // The name is removed from the directory that was checked when the file was made; whatever stands
    // there now is our partial file (or, if another process replaced it, theirs to lose).
    ::unlinkat(parent_->get(), leaf_.c_str(), 0);
    parent_.reset();
}

ExtractResult<void> PendingFile::keep() {
    if (!parent_) return {};
    const int fd = fd_.release();
    if (::close(fd) != 0 && errno != EINTR) {
        const int err = errno;
        discard();
        return std::unexpected(io_failure(rel_, err));
    }
    parent_.reset();
    return {};
}

}  // namespace common
