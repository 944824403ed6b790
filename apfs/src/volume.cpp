#include "apfs/volume.hpp"

#include "common/memory.hpp"
#include "common/out_of_memory.hpp"
#include "common/text.hpp"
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
                       omap::ObjectMap omap, std::uint64_t fs_root, catalog::DrecKeyForm names, bool case_insensitive)
    : source_(std::move(source)),
      name_(std::move(name)),
      num_files_(files),
      num_directories_(directories),
      num_symlinks_(symlinks),
      block_size_(block_size),
      omap_(omap),
      fs_root_(fs_root),
      names_(names),
      case_insensitive_(case_insensitive) {}

namespace {

// Volumes whose metadata or data this reader would misread; the text says which.
std::optional<std::string> unreadable_volume(const superblock::ApfsSuperblock& vsb) {
    // A sealed volume keeps its file extents in a tree of its own (the fext tree), not in the
    // filesystem tree: every file would read as having no data.
    if (vsb.incompatible_features & superblock::kApfsIncompatSealedVolume)
        return fmt::format("sealed volume {}: its file extents are in a separate tree",
                           common::quoted(vsb.volume_name));
    // Without APFS_FS_UNENCRYPTED the filesystem tree and the file data are encrypted with the volume key.
    if (!(vsb.fs_flags & superblock::kApfsFsUnencrypted))
        return fmt::format("encrypted volume {}", common::quoted(vsb.volume_name));
    return std::nullopt;
}

catalog::DrecKeyForm key_form(const superblock::ApfsSuperblock& vsb) {
    // Only volumes that compare names loosely store a name hash in their directory-record keys.
    const std::uint64_t hashed =
        superblock::kApfsIncompatCaseInsensitive | superblock::kApfsIncompatNormalizationInsensitive;
    return (vsb.incompatible_features & hashed) ? catalog::DrecKeyForm::Hashed : catalog::DrecKeyForm::Plain;
}

}  // namespace

Result<ApfsVolume> ApfsVolume::open(std::unique_ptr<common::ByteSource> source) {
    common::ByteSource& src = *source;
    auto block0 = superblock::read_nxsb(src);
    if (!block0) return std::unexpected(block0.error());
    auto nx = superblock::find_latest_nxsb(src, *block0);
    if (!nx) return std::unexpected(nx.error());
    const std::uint32_t bs = nx->block_size;
    // A Fusion container's blocks are spread over two devices, and the image holds only one of them.
    if (nx->incompatible_features & superblock::kNxIncompatFusion)
        return std::unexpected(ApfsError::unsupported("Fusion container: its blocks span two devices"));

    auto container_root = omap::read_omap_tree_root(src, nx->omap_oid, bs);
    if (!container_root) return std::unexpected(container_root.error());
    const omap::ObjectMap container_omap{*container_root, nx->header.xid};
    const auto slot = std::find_if(nx->fs_oids.begin(), nx->fs_oids.end(), [](std::uint64_t oid) { return oid != 0; });
    if (slot == nx->fs_oids.end()) return std::unexpected(ApfsError::no_volume());

    auto volume_block = omap::omap_lookup(src, container_omap, bs, *slot);
    if (!volume_block) return std::unexpected(volume_block.error());
    auto bytes = object::read_block(src, *volume_block, bs);
    if (!bytes) return std::unexpected(bytes.error());
    auto vsb = superblock::ApfsSuperblock::parse(*bytes);
    if (!vsb) return std::unexpected(vsb.error());
    if (auto reason = unreadable_volume(*vsb)) return std::unexpected(ApfsError::unsupported(std::move(*reason)));

    auto volume_root = omap::read_omap_tree_root(src, vsb->omap_oid, bs);
    if (!volume_root) return std::unexpected(volume_root.error());
    // The volume's own objects are read as of its superblock's transaction: later mappings belong to a
    // state this superblock does not describe.
    const omap::ObjectMap volume_omap{*volume_root, vsb->header.xid};
    auto fs_root = omap::omap_lookup(src, volume_omap, bs, vsb->root_tree_oid);
    if (!fs_root) return std::unexpected(fs_root.error());

    const catalog::DrecKeyForm names = key_form(*vsb);
    return ApfsVolume(std::move(source), std::move(vsb->volume_name), vsb->num_files, vsb->num_directories,
                      vsb->num_symlinks, bs, volume_omap, *fs_root, names,
                      (vsb->incompatible_features & superblock::kApfsIncompatCaseInsensitive) != 0);
}

Result<ApfsVolume> ApfsVolume::open(const std::string& path) {
    auto file = common::FileSource::open(path);
    if (!file) return std::unexpected(ApfsError::io(std::move(file.error())));
    return open(std::unique_ptr<common::ByteSource>(std::move(*file)));
}

Result<catalog::ResolvedPath> ApfsVolume::resolve(std::string_view path) const {
    btree::SearchCache cache;
    return catalog::resolve_path(tree(cache), path);
}

Result<bool> ApfsVolume::exists(std::string_view path) const {
    auto resolved = resolve(path);
    if (resolved) return true;
    if (resolved.error().kind == ApfsError::Kind::FileNotFound) return false;
    return std::unexpected(resolved.error());
}

Result<std::vector<DirEntry>> ApfsVolume::list_directory(std::string_view path) const {
    btree::SearchCache cache;
    const catalog::FsTree fs_tree = tree(cache);
    if (path.empty() || path == "/") return catalog::list_directory(fs_tree, catalog::kRootDirId);
    auto resolved = catalog::resolve_path(fs_tree, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (catalog::kind_of_mode(resolved->inode.mode) != EntryKind::Directory)
        return std::unexpected(ApfsError::not_a_directory(std::string(path)));
    return catalog::list_directory(fs_tree, resolved->id);
}

Result<ApfsVolume::Content> ApfsVolume::content_of(const catalog::FsTree& fs_tree, const catalog::ResolvedPath& file,
                                                   std::string_view path) const {
    Content content;
    switch (catalog::kind_of_mode(file.inode.mode)) {
        case EntryKind::Directory: return std::unexpected(ApfsError::not_a_directory(std::string(path)));
        case EntryKind::Symlink: {
            auto target = catalog::read_symlink_target(fs_tree, file.id);
            if (!target) return std::unexpected(target.error());
            if (!*target)
                return std::unexpected(ApfsError::corrupted_data(fmt::format("symbolic link {} has no target", path)));
            content.size = (*target)->size();
            content.link_target = std::move(**target);
            return content;
        }
        case EntryKind::File: break;
    }
    // A compressed file keeps its data in a decmpfs attribute, not in file extents: reading the extents
    // would hand back an empty file as if that were its content.
    if (file.inode.bsd_flags & kUfCompressed)
        return std::unexpected(ApfsError::unsupported(fmt::format("compressed file: {}", path)));
    auto extents = catalog::lookup_extents(fs_tree, file.inode.private_id);
    if (!extents) return std::unexpected(extents.error());
    content.extents = std::move(*extents);
    content.size = file.inode.logical_size();
    return content;
}

Result<std::uint64_t> ApfsVolume::stream(const Content& content, std::string_view path, common::Sink& sink) const {
    if (content.link_target) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.link_target->data());
        if (auto r = sink.write({bytes, content.link_target->size()}); !r)
            return std::unexpected(ApfsError::io(std::move(r.error())));
        return content.link_target->size();
    }
    auto n = extents::read_file_data(*source_, block_size_, content.extents, content.size, sink);
    if (!n && n.error().kind == ApfsError::Kind::CorruptedData)
        return std::unexpected(ApfsError::corrupted_data(fmt::format("{}: {}", path, n.error().text)));
    return n;
}

Result<ApfsVolume::Content> ApfsVolume::open_content(std::string_view path) const {
    btree::SearchCache cache;
    const catalog::FsTree fs_tree = tree(cache);
    auto resolved = catalog::resolve_path(fs_tree, path);
    if (!resolved) return std::unexpected(resolved.error());
    return content_of(fs_tree, *resolved, path);
}

Result<std::uint64_t> ApfsVolume::read_file_to(std::string_view path, common::Sink& sink) const {
    auto content = open_content(path);
    if (!content) return std::unexpected(content.error());
    return stream(*content, path, sink);
}

Result<ApfsVolume::Content> ApfsVolume::open_inode(std::uint64_t inode_id, std::string_view path) const {
    btree::SearchCache cache;
    const catalog::FsTree fs_tree = tree(cache);
    auto inode = catalog::lookup_inode(fs_tree, inode_id);
    if (!inode) return std::unexpected(inode.error());
    return content_of(fs_tree, catalog::ResolvedPath{inode_id, std::move(*inode), 0}, path);
}

Result<std::uint64_t> ApfsVolume::read_inode_to(std::uint64_t inode_id, std::string_view path,
                                                common::Sink& sink) const {
    auto content = open_inode(inode_id, path);
    if (!content) return std::unexpected(content.error());
    return stream(*content, path, sink);
}

Result<std::vector<std::uint8_t>> ApfsVolume::read_file(std::string_view path) const {
    auto content = open_content(path);
    if (!content) return std::unexpected(content.error());
    // Holes make a sparse file as large as its size says whatever the image holds; in memory that is
    // only possible up to the memory there is, as for a disk-image partition decoded in memory.
    if (!common::fits_in_memory(content->size) || content->size > std::vector<std::uint8_t>().max_size())
        throw common::OutOfMemory(fmt::format("file {} of {} bytes does not fit in memory", path, content->size));
    std::vector<std::uint8_t> out;
    common::VectorSink sink(out);
    auto n = stream(*content, path, sink);
    if (!n) return std::unexpected(n.error());
    return out;
}

namespace {

// Names that a path cannot be built from: they would name another entry, or none.
bool usable_in_path(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::vector<WalkEntry>> ApfsVolume::walk() const {
    btree::SearchCache cache;
    const catalog::FsTree fs_tree = tree(cache);
    return common::walk_tree<WalkEntry, ApfsError>(
        catalog::kRootDirId, kMaxWalkPathBytes,
        [&](std::uint64_t id) -> Result<std::vector<DirEntry>> {
            auto entries = catalog::list_directory(fs_tree, id);
            if (!entries) return entries;
            for (const auto& e : *entries)
                if (!usable_in_path(e.name))
                    return std::unexpected(ApfsError::corrupted_data(
                        fmt::format("name {} in directory {} cannot be a path component", common::quoted(e.name), id)));
            return entries;
        },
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
