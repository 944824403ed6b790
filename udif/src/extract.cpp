#include "udif/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/file_util.hpp"
#include "common/sink.hpp"
#include "udif/decompress.hpp"

namespace udif {

namespace {

// Name clashes of the random temporary name are retried this many times before giving up.
constexpr int kTempNameAttempts = 16;

MorvError os_failure(int error_number) { return MorvError::io(common::os_error(error_number)); }

std::uint64_t random_suffix() {
    std::uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
        value = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&value);
    return value;
}

Result<void> close_checked(common::UniqueFd& fd) {
    if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(os_failure(errno));
    return {};
}

std::string directory_of(const std::string& target) {
    std::filesystem::path dir = std::filesystem::path(target).parent_path();
    return dir.empty() ? std::string(".") : dir.string();
}

// An unused name in `dir` for a file made there with O_EXCL or linked there; clashes are retried.
template <class Make>
Result<std::string> with_temp_name(const std::string& dir, Make&& make) {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string candidate = (std::filesystem::path(dir) / fmt::format(".morv-extract-{:016x}.tmp", random_suffix())).string();
        if (make(candidate)) return candidate;
        if (errno != EEXIST) return std::unexpected(os_failure(errno));
    }
    return std::unexpected(os_failure(EEXIST));
}

// Gives the anonymous file open at `fd` the name `to`; fails with EEXIST when the name is taken.
bool link_anonymous(int fd, const std::string& to) {
    // Linking through /proc needs no privilege; AT_EMPTY_PATH is the way where /proc is not mounted.
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    return ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0;
}

// The output of a to-file call until it is complete, in the target's directory so that linking or
// renaming it into place stays on one filesystem. It is an anonymous file (O_TMPFILE) that only gets a
// name once it is whole, so a process killed mid-way leaves nothing behind; where the filesystem refuses
// O_TMPFILE it is a hidden named file, removed again on failure.
class PendingOutput {
public:
    // `replaced`: the file at the target, whose permission bits (and owner, where the process may set
    // it) the output takes, so that data the caller kept private stays private. Until then the output
    // is the owner's alone.
    // `refused` receives the system's error number when the output cannot be made.
    static Result<PendingOutput> create(const std::string& target, const struct stat* replaced, int& refused) {
        PendingOutput out;
        out.dir_ = directory_of(target);
        if (replaced) out.replaced_ = *replaced;
        const mode_t mode = replaced ? 0600 : 0666;
        int fd = ::open(out.dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            out.fd_ = common::UniqueFd(fd);
            return out;
        }
        // Filesystems without O_TMPFILE say EOPNOTSUPP; kernels that predate it see O_DIRECTORY and say
        // EISDIR (or EINVAL).
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            refused = errno;
            return std::unexpected(os_failure(refused));
        }
        auto named = with_temp_name(out.dir_, [&](const std::string& candidate) {
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            refused = fd >= 0 ? 0 : errno;
            return fd >= 0;
        });
        if (!named) return std::unexpected(named.error());
        out.named_ = std::move(*named);
        out.fd_ = common::UniqueFd(fd);
        return out;
    }

    PendingOutput(PendingOutput&& o) noexcept
        : dir_(std::move(o.dir_)), named_(std::exchange(o.named_, {})), fd_(std::move(o.fd_)), replaced_(o.replaced_) {}
    ~PendingOutput() {
        if (!named_.empty()) ::unlink(named_.c_str());
    }

    int fd() const { return fd_.get(); }

    // Puts the complete output in place of `target`, replacing a regular file that is there.
    Result<void> commit(const std::string& target) {
        if (replaced_) {
            // After the data: writing clears setuid and setgid. Only the owner's root may give the file
            // away; anyone else keeps it as their own.
            if (::fchown(fd_.get(), replaced_->st_uid, replaced_->st_gid) != 0 && errno != EPERM)
                return std::unexpected(os_failure(errno));
            if (::fchmod(fd_.get(), replaced_->st_mode & 07777) != 0) return std::unexpected(os_failure(errno));
        }
        if (named_.empty()) {
            if (link_anonymous(fd_.get(), target)) return close_checked(fd_);
            if (errno != EEXIST) return std::unexpected(os_failure(errno));
            // The target exists: link beside it, then rename over it, which replaces it at once.
            auto linked = with_temp_name(dir_, [&](const std::string& candidate) { return link_anonymous(fd_.get(), candidate); });
            if (!linked) return std::unexpected(linked.error());
            named_ = std::move(*linked);
        }
        if (auto closed = close_checked(fd_); !closed) return closed;
        if (::rename(named_.c_str(), target.c_str()) != 0) return std::unexpected(os_failure(errno));
        named_.clear();
        return {};
    }

private:
    PendingOutput() = default;
    std::string dir_;
    std::string named_;  // empty while the output is anonymous
    common::UniqueFd fd_;
    std::optional<struct stat> replaced_;
};

Result<void> stream_into(DmgReader& reader, const PartitionEntry& entry, int fd) {
    common::FdSink sink(fd);
    auto written = decompress_entry_to(reader, entry, sink);
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace

Result<void> extract_entry_to_file(DmgReader& reader, const PartitionEntry& entry, const std::string& path) {
    if (common::has_nul(path)) return std::unexpected(os_failure(EINVAL));
    // A refused block table must not leave a new or truncated file behind.
    if (auto plan = plan_partition(reader, entry); !plan) return std::unexpected(plan.error());

    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return std::unexpected(os_failure(errno));
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or FIFO cannot be replaced by renaming, and a symbolic link names where the caller
        // wants the data: write through it.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected(os_failure(errno));
        common::UniqueFd owned(fd);
        if (auto r = stream_into(reader, entry, owned.get()); !r) return r;
        return close_checked(owned);
    }
    int err = 0;
    auto out = PendingOutput::create(path, exists ? &st : nullptr, err);
    if (!out) {
        // A folder that refuses new entries (no write permission, or chattr +i) while the file itself
        // may be written: the file is written in place, as the caller's own program would.
        if (!exists || (err != EPERM && err != EACCES)) return std::unexpected(out.error());
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(out.error());
        common::UniqueFd owned(fd);
        if (auto r = decompress_entry_to_file(reader, entry, owned.get()); !r) return std::unexpected(r.error());
        return close_checked(owned);
    }
    // A new file of our own: written in place on the pool, and only linked in once complete.
    if (auto r = decompress_entry_to_file(reader, entry, out->fd()); !r) return std::unexpected(r.error());
    return out->commit(path);
}

Result<void> extract_partition_to_file(DmgArchive& archive, std::int32_t id, const std::string& path) {
    auto entry = archive.reader().find_by_id(id);
    if (!entry) return std::unexpected(entry.error());
    return extract_entry_to_file(archive.reader(), **entry, path);
}

Result<void> extract_main_partition_to_file(DmgArchive& archive, const std::string& path) {
    auto entry = archive.reader().main_partition_entry();
    if (!entry) return std::unexpected(entry.error());
    return extract_entry_to_file(archive.reader(), **entry, path);
}

}  // namespace udif
