#pragma once
// ApfsVolume: the first volume of an APFS container, opened read-only at the container's newest valid
// checkpoint over a byte source whose byte 0 is the container's block 0. Only the superblock values and
// the two tree roots are kept; every call searches the filesystem tree again.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apfs/catalog.hpp"
#include "apfs/entries.hpp"
#include "apfs/error.hpp"
#include "common/byte_source.hpp"
#include "common/sink.hpp"

namespace apfs {

// Walk paths are bounded: far beyond the 1024-byte PATH_MAX of macOS, and it keeps the walk's memory a
// small multiple of the tree's size even when a hostile tree nests directories thousands deep.
inline constexpr std::size_t kMaxWalkPathBytes = 16 * 1024;

// BSD flag UF_COMPRESSED (sys/stat.h): the file's data lives in a decmpfs extended attribute.
inline constexpr std::uint32_t kUfCompressed = 0x20;

class ApfsVolume {
public:
    // Fails with the first error of the container superblock, the checkpoint area, the container object
    // map, the first non-empty volume slot (no other is tried), its superblock or its object map.
    static Result<ApfsVolume> open(std::unique_ptr<common::ByteSource> source);
    static Result<ApfsVolume> open(const std::string& path);

    ApfsVolume(ApfsVolume&&) noexcept = default;
    ApfsVolume& operator=(ApfsVolume&&) noexcept = default;

    const std::string& name() const { return name_; }
    std::uint64_t num_files() const { return num_files_; }
    std::uint64_t num_directories() const { return num_directories_; }
    std::uint64_t num_symlinks() const { return num_symlinks_; }
    std::uint32_t block_size() const { return block_size_; }
    std::uint64_t omap_root() const { return omap_root_; }
    std::uint64_t fs_root() const { return fs_root_; }
    common::ByteSource& source() const { return *source_; }
    catalog::FsTree tree() const { return {*source_, fs_root_, omap_root_, block_size_}; }

    // "" and "/" list the root directly; any other path must resolve to a directory inode (symbolic
    // links are not followed), else NotADirectory with the path as given.
    Result<std::vector<DirEntry>> list_directory(std::string_view path) const;
    Result<std::vector<std::uint8_t>> read_file(std::string_view path) const;
    Result<std::uint64_t> read_file_to(std::string_view path, common::Sink& sink) const;
    // The file whose inode is `inode_id` (a walk entry's file_id), read without resolving a path again;
    // `path` names the file in errors.
    Result<std::uint64_t> read_inode_to(std::uint64_t inode_id, std::string_view path, common::Sink& sink) const;
    // Every entry below the root, depth first in pre-order, siblings in tree order.
    Result<std::vector<WalkEntry>> walk() const;

    // The inode a path names (what stat reports).
    Result<catalog::ResolvedPath> resolve(std::string_view path) const;
    // False only when the path does not exist; a file inside the path or a damaged tree is an error.
    Result<bool> exists(std::string_view path) const;

private:
    Result<std::uint64_t> read_inode_data(const catalog::InodeVal& inode, std::string_view path, common::Sink& sink) const;
    ApfsVolume(std::unique_ptr<common::ByteSource> source, std::string name, std::uint64_t files,
               std::uint64_t directories, std::uint64_t symlinks, std::uint32_t block_size, std::uint64_t omap_root,
               std::uint64_t fs_root);

    std::unique_ptr<common::ByteSource> source_;
    std::string name_;
    std::uint64_t num_files_ = 0;
    std::uint64_t num_directories_ = 0;
    std::uint64_t num_symlinks_ = 0;
    std::uint32_t block_size_ = 0;
    std::uint64_t omap_root_ = 0;
    std::uint64_t fs_root_ = 0;
};

}  // namespace apfs
