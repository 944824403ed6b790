#include "apfs/volume.hpp"

#include "common/tree_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "apfs/extents.hpp"
#include "apfs/object.hpp"
#include "apfs/omap.hpp"
#include "apfs/superblock.hpp"

namespace apfs {

ApfsVolume::ApfsVolume(std::unique_ptr<common::ByteSource> source, std::string name, std::uint64_t files,
                       std::uint64_t directories, std::uint64_t symlinks, std::uint32_t block_size,
                       std::uint64_t omap_root, std::uint64_t fs_root)
    : source_(std::move(source)),
      name_(std::move(name)),
      num_files_(files),
      num_directories_(directories),
      num_symlinks_(symlinks),
      block_size_(block_size),
      omap_root_(omap_root),
      fs_root_(fs_root) {}

Result<ApfsVolume> ApfsVolume::open(std::unique_ptr<common::ByteSource> source) {
    common::ByteSource& src = *source;
    auto block0 = superblock::read_nxsb(src);
    if (!block0) return std::unexpected(block0.error());
    auto nx = superblock::find_latest_nxsb(src, *block0);
    if (!nx) return std::unexpected(nx.error());
    const std::uint32_t bs = nx->block_size;

    auto container_omap = omap::read_omap_tree_root(src, nx->omap_oid, bs);
    if (!container_omap) return std::unexpected(container_omap.error());
    const auto slot = std::find_if(nx->fs_oids.begin(), nx->fs_oids.end(), [](std::uint64_t oid) { return oid != 0; });
    if (slot == nx->fs_oids.end()) return std::unexpected(ApfsError::no_volume());

    auto volume_block = omap::omap_lookup(src, *container_omap, bs, *slot);
    if (!volume_block) return std::unexpected(volume_block.error());
    auto bytes = object::read_block(src, *volume_block, bs);
    if (!bytes) return std::unexpected(bytes.error());
    auto vsb = superblock::ApfsSuperblock::parse(*bytes);
    if (!vsb) return std::unexpected(vsb.error());

    auto volume_omap = omap::read_omap_tree_root(src, vsb->omap_oid, bs);
    if (!volume_omap) return std::unexpected(volume_omap.error());
    auto fs_root = omap::omap_lookup(src, *volume_omap, bs, vsb->root_tree_oid);
    if (!fs_root) return std::unexpected(fs_root.error());

    return ApfsVolume(std::move(source), std::move(vsb->volume_name), vsb->num_files, vsb->num_directories,
                      vsb->num_symlinks, bs, *volume_omap, *fs_root);
}

Result<ApfsVolume> ApfsVolume::open(const std::string& path) {
    auto file = common::FileSource::open(path);
    if (!file) return std::unexpected(ApfsError::io(std::move(file.error())));
    return open(std::unique_ptr<common::ByteSource>(std::move(*file)));
}

Result<catalog::ResolvedPath> ApfsVolume::resolve(std::string_view path) const {
    return catalog::resolve_path(tree(), path);
}

Result<bool> ApfsVolume::exists(std::string_view path) const {
    auto resolved = resolve(path);
    if (resolved) return true;
    if (resolved.error().kind == ApfsError::Kind::FileNotFound) return false;
    return std::unexpected(resolved.error());
}

Result<std::vector<DirEntry>> ApfsVolume::list_directory(std::string_view path) const {
    if (path.empty() || path == "/") return catalog::list_directory(tree(), catalog::kRootDirId);
    auto resolved = resolve(path);
    if (!resolved) return std::unexpected(resolved.error());
    if (catalog::kind_of_mode(resolved->inode.mode) != EntryKind::Directory)
        return std::unexpected(ApfsError::not_a_directory(std::string(path)));
    return catalog::list_directory(tree(), resolved->id);
}

Result<std::uint64_t> ApfsVolume::read_inode_data(const catalog::InodeVal& inode, std::string_view path, common::Sink& sink) const {
    // A compressed file keeps its data in a decmpfs attribute, not in file extents: reading the extents
    // would hand back an empty file as if that were its content.
    if (inode.bsd_flags & kUfCompressed)
        return std::unexpected(ApfsError::unsupported(fmt::format("compressed file: {}", path)));
    auto extents = catalog::lookup_extents(tree(), inode.private_id);
    if (!extents) return std::unexpected(extents.error());
    return extents::read_file_data(*source_, block_size_, *extents, inode.logical_size(), sink);
}

Result<std::uint64_t> ApfsVolume::read_file_to(std::string_view path, common::Sink& sink) const {
    auto resolved = resolve(path);
    if (!resolved) return std::unexpected(resolved.error());
    return read_inode_data(resolved->inode, path, sink);
}

Result<std::uint64_t> ApfsVolume::read_inode_to(std::uint64_t inode_id, std::string_view path, common::Sink& sink) const {
    auto inode = catalog::lookup_inode(tree(), inode_id);
    if (!inode) return std::unexpected(inode.error());
    return read_inode_data(*inode, path, sink);
}

Result<std::vector<std::uint8_t>> ApfsVolume::read_file(std::string_view path) const {
    std::vector<std::uint8_t> out;
    common::VectorSink sink(out);
    auto n = read_file_to(path, sink);
    if (!n) return std::unexpected(n.error());
    return out;
}

Result<std::vector<WalkEntry>> ApfsVolume::walk() const {
    const catalog::FsTree fs_tree = tree();
    return common::walk_tree<WalkEntry, ApfsError>(
        catalog::kRootDirId, kMaxWalkPathBytes,
        [&](std::uint64_t id) { return catalog::list_directory(fs_tree, id); },
        [](const DirEntry& e) {
            return e.kind == EntryKind::Directory ? std::optional<std::uint64_t>(e.file_id) : std::nullopt;
        },
        [](const DirEntry& e) {
            return ApfsError::corrupted_data(
                fmt::format("path longer than {} bytes below directory {}", kMaxWalkPathBytes, e.file_id));
        },
        [](std::uint64_t id, const std::string& path) {
            return ApfsError::corrupted_data(fmt::format("directory {} appears twice in the tree (at {})", id, path));
        });
}

}  // namespace apfs
