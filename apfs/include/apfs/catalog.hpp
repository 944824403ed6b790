#pragma once
// Navigation of one volume's filesystem tree: inodes by id and by path, directory listings and file
// extents. Every call searches the virtual tree from its root, translating child ids through the volume
// object map; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apfs/entries.hpp"
#include "apfs/error.hpp"
#include "apfs/omap.hpp"
#include "apfs/records.hpp"
#include "common/byte_source.hpp"

namespace apfs::btree {
class SearchCache;
}

namespace apfs::catalog {

// What a filesystem-tree search needs: the source, the physical block of the tree's root node, the volume
// object map (its tree's root block and the volume superblock's transaction), the container block size,
// the form of the volume's directory-record keys and whether their hashes fold case; optionally a cache
// that lives for one operation of the caller (never longer: see btree::SearchCache).
struct FsTree {
    common::ByteSource& source;
    std::uint64_t fs_root = 0;
    omap::ObjectMap omap;
    std::uint32_t block_size = 0;
    DrecKeyForm names = DrecKeyForm::Hashed;
    bool case_insensitive = false;
    btree::SearchCache* cache = nullptr;
};

// The extended attribute that holds a symbolic link's target, NUL-terminated.
inline constexpr std::string_view kSymlinkXattr = "com.apple.fs.symlink";

struct ResolvedPath {
    std::uint64_t id = 0;
    InodeVal inode;
    // What stat reports: the inode's logical size, or a symbolic link's target length, as HFS+ reports
    // the length of the data fork that holds its links' targets.
    std::uint64_t size = 0;
};

// The kind a directory record's type gives: DT_DIR, DT_LNK, anything else a file.
EntryKind kind_of_drec(std::uint16_t flags);
// The kind an inode's mode gives: S_IFDIR, S_IFLNK, anything else a file.
EntryKind kind_of_mode(std::uint16_t mode);

// The mode's file type as a directory record's type: S_IFMT >> 12 is DT_* (sys/dirent.h, the APFS reference).
constexpr std::uint16_t drec_type_of_mode(std::uint16_t mode) { return mode >> 12; }

// The inode record of `id`; FileNotFound "inode OID {id}" when there is none.
Result<InodeVal> lookup_inode(const FsTree& tree, std::uint64_t id);

// The target of the symbolic link `id` (its com.apple.fs.symlink attribute, without the NUL), or none when
// the attribute is missing. Tree errors pass through; a damaged record is CorruptedData, an attribute kept
// in a data stream of its own Unsupported (macOS embeds every target: they are at most 1024 bytes).
Result<std::optional<std::string>> read_symlink_target(const FsTree& tree, std::uint64_t id);

// "/"-separated, byte-exact components (no case folding or normalisation; "." and ".." are names).
// The empty path and runs of slashes name the root. Symbolic links are returned, never followed.
Result<ResolvedPath> resolve_path(const FsTree& tree, std::string_view path);

// The directory's records in tree order, each with its inode's size and times (a symbolic link's size is
// its target's length). Records whose name or value cannot be decoded are left out; an entry whose inode
// is missing or undecodable is listed with zeros. Errors of the tree itself (I/O, nodes, object map)
// fail the listing, and so do two records that carry the same name bytes.
Result<std::vector<DirEntry>> list_directory(const FsTree& tree, std::uint64_t dir_id);

// One extent as its record gives it, with the logical offset from the record's key.
struct FileExtent {
    std::uint64_t logical_offset = 0;
    FileExtentVal value;
};

// The file-extent records of `private_id` in tree order (which is logical-offset order).
Result<std::vector<FileExtent>> lookup_extents(const FsTree& tree, std::uint64_t private_id);

}  // namespace apfs::catalog
