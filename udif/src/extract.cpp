#include "udif/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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

struct TempFile {
    std::string path;
    common::UniqueFd fd;
    bool keep = false;
    ~TempFile() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

// A new file in the target's directory, so that the final rename stays on one filesystem.
Result<void> create_temp_beside(const std::string& target, TempFile& temp) {
    std::filesystem::path dir = std::filesystem::path(target).parent_path();
    if (dir.empty()) dir = ".";
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string candidate = (dir / fmt::format(".morv-extract-{:016x}.tmp", random_suffix())).string();
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp.path = std::move(candidate);
            temp.fd = common::UniqueFd(fd);
            return {};
        }
        if (errno != EEXIST) return std::unexpected(os_failure(errno));
    }
    return std::unexpected(os_failure(EEXIST));
}

Result<void> close_checked(common::UniqueFd& fd) {
    if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(os_failure(errno));
    return {};
}

Result<void> stream_into(DmgReader& reader, const PartitionEntry& entry, common::UniqueFd& fd) {
    common::FdSink sink(fd.get());
    auto written = decompress_entry_to(reader, entry, sink);
    if (!written) return std::unexpected(written.error());
    return close_checked(fd);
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
        return stream_into(reader, entry, owned);
    }
    TempFile temp;
    if (auto r = create_temp_beside(path, temp); !r) return r;
    if (auto r = stream_into(reader, entry, temp.fd); !r) return r;
    if (::rename(temp.path.c_str(), path.c_str()) != 0) return std::unexpected(os_failure(errno));
    temp.keep = true;
    return {};
}

Result<void> extract_partition_to_file(DmgArchive& archive, std::int32_t id, const std::string& path) {
    auto entry = archive.reader().find_by_id(id);
    if (!entry) return std::unexpected(entry.error());
    return extract_entry_to_file(archive.reader(), **entry, path);
}

Result<void> extract_main_partition_to_file(DmgArchive& archive, const std::string& path) {
    auto id = archive.reader().main_partition_id();
    if (!id) return std::unexpected(id.error());
    return extract_partition_to_file(archive, *id, path);
}

}  // namespace udif
