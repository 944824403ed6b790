#include "common/safe_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/text.hpp"

namespace common {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

ExtractError io_failure(std::string_view path, int error_number) {
    return ExtractError{ExtractError::Kind::Io, std::string(path), os_error(error_number)};
}

ExtractError path_failure(ExtractError::Kind kind, std::string_view path) {
    return ExtractError{kind, std::string(path), {}};
}

// Components that name a place below the root; "" (from "//" or a leading '/') and "." name the current
// directory and are dropped.
std::vector<std::string_view> components(std::string_view rel) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view c = rel.substr(start, end - start);
        if (!c.empty() && c != ".") out.push_back(c);
        start = end + 1;
    }
    return out;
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
        case Kind::Io: return io.message;
        case Kind::Traversal: return "path traversal detected: " + path;
        case Kind::NulInPath: return "path contains a NUL character: " + quoted(path);
        case Kind::SymlinkInPath: return "refusing to follow a symbolic link inside the destination: " + path;
    }
    return path;
}

ExtractResult<void> check_relative_path(std::string_view rel) {
    if (has_nul(rel)) return std::unexpected(path_failure(ExtractError::Kind::NulInPath, rel));
    for (std::string_view c : components(rel))
        if (c == "..") return std::unexpected(path_failure(ExtractError::Kind::Traversal, rel));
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

ExtractResult<UniqueFd> ExtractRoot::open_directory(std::string_view rel, bool create) {
    if (auto ok = check_relative_path(rel); !ok) return std::unexpected(ok.error());
    int here = root_.get();
    UniqueFd held;
    std::size_t walked = 0;  // bytes of `rel` up to and including the current component, for messages
    for (std::string_view c : components(rel)) {
        walked = static_cast<std::size_t>(c.data() - rel.data()) + c.size();
        const std::string name(c);
        int fd = ::openat(here, name.c_str(), kDirectoryFlags);
        if (fd < 0 && errno == ENOENT && create) {
            // A concurrent creator (EEXIST) is as good as our own mkdir; the openat below decides.
            if (::mkdirat(here, name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(io_failure(rel.substr(0, walked), errno));
            fd = ::openat(here, name.c_str(), kDirectoryFlags);
        }
        if (fd < 0) {
            int err = errno;
            struct stat st {};
            if ((err == ELOOP || err == ENOTDIR) && ::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return std::unexpected(path_failure(ExtractError::Kind::SymlinkInPath, rel.substr(0, walked)));
            return std::unexpected(io_failure(rel.substr(0, walked), err));
        }
        held = UniqueFd(fd);
        here = fd;
    }
    if (held) return held;
    int dup = ::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(io_failure(rel, errno));
    return UniqueFd(dup);
}

ExtractResult<void> ExtractRoot::create_directories(std::string_view rel) {
    auto dir = open_directory(rel, true);
    if (!dir) return std::unexpected(dir.error());
    return {};
}

ExtractResult<UniqueFd> ExtractRoot::create_file(std::string_view rel, std::uint32_t creation_mode) {
    if (auto ok = check_relative_path(rel); !ok) return std::unexpected(ok.error());
    auto [parent, leaf] = split_leaf(rel);
    // "dir/" or "dir/." name a directory, never a file; say so the way open(2) would.
    if (leaf.empty() || leaf == "." || rel.back() == '/') return std::unexpected(io_failure(rel, EISDIR));

    if (!cached_parent_fd_ || cached_parent_ != parent) {
        cached_parent_fd_ = UniqueFd();
        auto dir = open_directory(parent, true);
        if (!dir) return std::unexpected(dir.error());
        cached_parent_fd_ = std::move(*dir);
        cached_parent_.assign(parent);
    }
    const int dir = cached_parent_fd_.get();
    const std::string name(leaf);
    // Removing first means a planted symlink is replaced rather than followed, and a read-only file left
    // by an earlier run is replaced rather than opened (which would fail for an unprivileged user).
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(io_failure(rel, errno));
    int fd = ::openat(dir, name.c_str(), kNewFileFlags, static_cast<mode_t>(creation_mode & 0777));
    if (fd < 0) return std::unexpected(io_failure(rel, errno));
    return UniqueFd(fd);
}

ExtractResult<void> ExtractRoot::write_file(std::string_view rel, std::span<const std::uint8_t> data,
                                            std::optional<std::uint32_t> permissions) {
    auto fd = create_file(rel);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_all(fd->get(), data); !w) return std::unexpected(ExtractError{ExtractError::Kind::Io, std::string(rel), w.error()});
    if (permissions) {
        if (auto p = set_permissions(*fd, *permissions); !p) {
            ExtractError e = p.error();
            e.path.assign(rel);
            return std::unexpected(std::move(e));
        }
    }
    return {};
}

}  // namespace common
