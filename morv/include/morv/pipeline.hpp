#pragma once
// The road from a disk-image path to one opened filesystem: choose the partition that holds HFS+/HFSX or
// APFS, make it readable (an anonymous temporary file, or one buffer in memory), open the volume, and
// answer through one filesystem-neutral handle. Also extraction of a subtree to the host, installer
// packages inside the filesystem, and the two one-call jobs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apfs/volume.hpp"
#include "common/extract_stats.hpp"
#include "hfsplus/volume.hpp"
#include "morv/error.hpp"
#include "morv/fs_types.hpp"
#include "pbzx/archive.hpp"
#include "pelm/pkg.hpp"
#include "udif/archive.hpp"
#include "udif/partition_choice.hpp"

namespace morv::pipeline {

class FilesystemHandle {
public:
    using Volume = std::variant<hfsplus::HfsVolume, apfs::ApfsVolume>;
    // `input_size`: the size of what the caller was handed that holds the volume (the disk image); the
    // volume's own size when none is given. Extraction bounds data written again by it, and packages
    // opened from the volume inherit it.
    explicit FilesystemHandle(Volume volume, std::optional<std::uint64_t> input_size = std::nullopt);

    FsType fs_type() const;
    FsVolumeInfo volume_info() const;
    Result<std::vector<FsDirEntry>> list_directory(std::string_view path) const;
    Result<std::vector<FsWalkEntry>> walk() const;
    Result<FsFileStat> stat(std::string_view path) const;
    // False only for the readers' not-found errors; any other failure is an error.
    Result<bool> exists(std::string_view path) const;
    Result<std::vector<std::uint8_t>> read_file(std::string_view path) const;
    Result<std::uint64_t> read_file_to(std::string_view path, common::Sink& sink) const;
    // read_file_to in two steps, for a caller that sizes its buffer from the record in between: the
    // path is resolved once; `size` is the file's size as its catalog record or inode gives it.
    struct OpenedFile {
        std::uint64_t size = 0;
        std::variant<hfsplus::catalog::CatalogFile, apfs::ApfsVolume::Content> record;
    };
    Result<OpenedFile> open_file(std::string_view path) const;
    Result<std::uint64_t> read_opened_to(const OpenedFile& file, std::string_view path, common::Sink& sink) const;

    // Writes every entry under `base_path` below `dest` ("/" is the whole volume), with the base stripped.
    Result<common::ExtractStats> extract_path(std::string_view base_path, const std::string& dest) const;
    // The package file whole in memory, or copied into an anonymous temporary file.
    Result<pelm::pkg::PkgReader> open_pkg(std::string_view pkg_path) const;
    Result<pelm::pkg::PkgReader> open_pkg_streaming(std::string_view pkg_path) const;

    const Volume& volume() const { return volume_; }

private:
    // The package's first 28 bytes hold a valid XAR header; checked before the file is copied.
    Result<void> check_pkg_header(std::string_view pkg_path) const;
    Volume volume_;
    std::uint64_t input_size_;
};

class DmgPipeline {
public:
    // Opens with both image checksums verified.
    static Result<DmgPipeline> open(const std::string& path);

    std::vector<udif::PartitionInfo> partitions() const { return archive_.partitions(); }
    Result<FilesystemHandle> open_filesystem() { return open_filesystem_with_mode(false); }
    // The largest HFS+/HFSX partition if there is one, else the largest APFS partition; kinds come from
    // the partition names, or from the partitions' first bytes when no name announces a filesystem.
    Result<FilesystemHandle> open_filesystem_with_mode(bool in_memory);
    Result<hfsplus::HfsVolume> open_hfs_with_mode(bool in_memory);
    Result<apfs::ApfsVolume> open_apfs_with_mode(bool in_memory);

    udif::DmgArchive& archive() { return archive_; }

private:
    explicit DmgPipeline(udif::DmgArchive archive) : archive_(std::move(archive)) {}
    // The partition's bytes as a byte source: a temporary file written sequentially, or one buffer
    // filled in parallel.
    Result<std::unique_ptr<common::ByteSource>> partition_source(const udif::PartitionEntry& entry, bool in_memory);
    Result<FilesystemHandle::Volume> open_volume(const udif::FilesystemPartition& chosen, bool in_memory);

    udif::DmgArchive archive_;
};

// A relative host path made only of plain names (common::normalize_relative); "..", NUL or nothing left
// is InvalidPath.
Result<std::string> sanitize_path(std::string_view path);

// The absolute paths of every regular file ending in ".pkg", in walk order, and the filesystem they are
// paths of (which says how their names are stored, fs_types.hpp).
struct FoundPackages {
    FsType fs_type = FsType::HfsPlus;
    std::vector<std::string> paths;
};
Result<FoundPackages> find_packages(const std::string& path);
// One component's payload, decoded into a readable archive.
Result<pbzx::Archive> decode_payload(pelm::pkg::PkgReader& package, std::string_view component);
// One component's payload from a package inside an image, decoded.
Result<pbzx::Archive> extract_pkg_payload(const std::string& dmg_path, std::string_view pkg_path,
                                          std::string_view component);
// The same for a caller whose spelling of the package's path depends on how the chosen filesystem stores
// names: `pkg_path(type)` gives it, and must stay valid while the package is opened.
Result<pbzx::Archive> extract_pkg_payload(const std::string& dmg_path,
                                          const std::function<std::string_view(FsType)>& pkg_path,
                                          std::string_view component);

}  // namespace morv::pipeline
