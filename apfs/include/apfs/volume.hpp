#pragma once
// ApfsVolume: the first volume of an APFS container, opened read-only at the container's newest valid
// checkpoint over a byte source whose byte 0 is the container's block 0. Only the superblock values and
// the two tree roots are kept; every call searches the filesystem tree again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apfs/btree.hpp"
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
    // map, the first non-empty volume slot (no other is tried), its superblock or its object map. Fusion
    // containers, sealed volumes and encrypted volumes are Unsupported: their data would be misread.
    static Result<ApfsVolume> open(std::unique_ptr<common::ByteSource> source);
    static Result<ApfsVolume> open(const std::string& path);

    ApfsVolume(ApfsVolume&&) noexcept = default;
    ApfsVolume& operator=(ApfsVolume&&) noexcept = default;

    const std::string& name() const { return name_; }
    std::uint64_t num_files() const { return num_files_; }
    std::uint64_t num_directories() const { return num_directories_; }
    std::uint64_t num_symlinks() const { return num_symlinks_; }
    std::uint32_t block_size() const { return block_size_; }
    common::ByteSource& source() const { return *source_; }
    catalog::FsTree tree() const { return {*source_, fs_root_, omap_, block_size_, names_, case_insensitive_}; }

    // "" and "/" list the root directly; any other path must resolve to a directory inode (symbolic
    // links are not followed), else NotADirectory with the path as given.
    Result<std::vector<DirEntry>> list_directory(std::string_view path) const;
    // A file's bytes, or a symbolic link's target (without its NUL). A directory is NotADirectory with the
    // path as given; compressed files are Unsupported; extents that cannot give the whole file are
    // CorruptedData naming the path. read_file throws common::OutOfMemory (a std::bad_alloc) for a file
    // larger than memory (a sparse file may be far larger than the image); read_file_to streams any size.
    Result<std::vector<std::uint8_t>> read_file(std::string_view path) const;
    Result<std::uint64_t> read_file_to(std::string_view path, common::Sink& sink) const;
    // The file whose inode is `inode_id` (a walk entry's file_id), read without resolving a path again;
    // `path` names the file in errors.
    Result<std::uint64_t> read_inode_to(std::uint64_t inode_id, std::string_view path, common::Sink& sink) const;
    // Every entry below the root, depth first in pre-order, siblings in tree order. A name that cannot be
    // a path component ("", ".", "..", or one holding "/" or NUL) is CorruptedData.
    Result<std::vector<WalkEntry>> walk() const;

    // What a read streams: a symbolic link's target or a file's extents, after the kind checks; `size`
    // is what the read gives when the extents hold the whole file.
    struct Content {
        std::optional<std::string> link_target;
        std::vector<catalog::FileExtent> extents;
        std::uint64_t size = 0;
    };
    // read_file_to in two steps, for a caller that sizes its buffer from the record in between: the path
    // is resolved once, and `path` names the file in the errors of both.
    Result<Content> open_content(std::string_view path) const;
    // The content of the inode `inode_id` (a walk entry's file_id), without resolving a path again.
    Result<Content> open_inode(std::uint64_t inode_id, std::string_view path) const;
    Result<std::uint64_t> stream(const Content& content, std::string_view path, common::Sink& sink) const;

    // The inode a path names (what stat reports).
    Result<catalog::ResolvedPath> resolve(std::string_view path) const;
    // False only when the path does not exist; a file inside the path or a damaged tree is an error.
    Result<bool> exists(std::string_view path) const;

private:
    ApfsVolume(std::unique_ptr<common::ByteSource> source, std::string name, std::uint64_t files,
               std::uint64_t directories, std::uint64_t symlinks, std::uint32_t block_size, omap::ObjectMap omap,
               std::uint64_t fs_root, catalog::DrecKeyForm names, bool case_insensitive);

    // The tree as one operation searches it, with a cache that the operation owns and drops when done.
    catalog::FsTree tree(btree::SearchCache& cache) const {
        catalog::FsTree t = tree();
        t.cache = &cache;
        return t;
    }

    Result<Content> content_of(const catalog::FsTree& tree, const catalog::ResolvedPath& file,
                               std::string_view path) const;

    std::unique_ptr<common::ByteSource> source_;
    std::string name_;
    std::uint64_t num_files_ = 0;
    std::uint64_t num_directories_ = 0;
    std::uint64_t num_symlinks_ = 0;
    std::uint32_t block_size_ = 0;
    omap::ObjectMap omap_;
    std::uint64_t fs_root_ = 0;
    catalog::DrecKeyForm names_ = catalog::DrecKeyForm::Hashed;
    bool case_insensitive_ = false;
};

}  // namespace apfs
