#include "apfs/catalog.hpp"

#include <fmt/format.h>

#include <string>

#include "apfs/btree.hpp"

namespace apfs::catalog {

namespace {

constexpr std::size_t kExtentKeySize = 16;  // j_file_extent_key_t: header, logical address

Result<std::optional<std::vector<std::uint8_t>>> lookup_record(const FsTree& tree, std::uint64_t oid, std::uint8_t type) {
    return btree::btree_lookup(tree.source, tree.fs_root, tree.block_size, 0, 0, btree::compare_fs_key(oid, type),
                               tree.omap_root);
}

Result<std::vector<btree::KeyValue>> scan_records(const FsTree& tree, std::uint64_t oid, std::uint8_t type) {
    return btree::btree_scan(tree.source, tree.fs_root, tree.block_size, 0, 0, btree::compare_fs_key(oid, type),
                             tree.omap_root);
}

}  // namespace

EntryKind kind_of_drec(std::uint16_t flags) {
    switch (flags & kDrecTypeMask) {
        case kDtDir: return EntryKind::Directory;
        case kDtLink: return EntryKind::Symlink;
        default: return EntryKind::File;
    }
}

EntryKind kind_of_mode(std::uint16_t mode) {
    switch (mode & kModeTypeMask) {
        case kModeDirectory: return EntryKind::Directory;
        case kModeSymlink: return EntryKind::Symlink;
        default: return EntryKind::File;
    }
}

Result<InodeVal> lookup_inode(const FsTree& tree, std::uint64_t id) {
    auto value = lookup_record(tree, id, kTypeInode);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(ApfsError::file_not_found(fmt::format("inode OID {}", id)));
    return InodeVal::parse(**value);
}

Result<ResolvedPath> resolve_path(const FsTree& tree, std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at) components.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (components.empty()) {
        auto root = lookup_inode(tree, kRootDirId);
        if (!root) return std::unexpected(root.error());
        return ResolvedPath{kRootDirId, std::move(*root)};
    }

    std::uint64_t parent = kRootDirId;
    for (std::size_t i = 0; i < components.size(); ++i) {
        auto records = scan_records(tree, parent, kTypeDirRecord);
        if (!records) return std::unexpected(records.error());
        const btree::KeyValue* match = nullptr;
        for (const auto& record : *records) {
            auto name = decode_drec_name(record.first);
            if (name && *name == components[i]) {
                match = &record;
                break;
            }
        }
        if (!match) return std::unexpected(ApfsError::file_not_found(std::string(components[i])));
        auto drec = DrecVal::parse(match->second);
        if (!drec) return std::unexpected(drec.error());
        if (i + 1 == components.size()) {
            auto inode = lookup_inode(tree, drec->file_id);
            if (!inode) return std::unexpected(inode.error());
            return ResolvedPath{drec->file_id, std::move(*inode)};
        }
        if (drec->entry_type() != kDtDir) {
            std::string so_far;
            for (std::size_t k = 0; k <= i; ++k) {
                if (k != 0) so_far += '/';
                so_far += components[k];
            }
            return std::unexpected(ApfsError::not_a_directory(std::move(so_far)));
        }
        parent = drec->file_id;
    }
    return std::unexpected(ApfsError::file_not_found(std::string(path)));  // not reached: the loop returns
}

Result<std::vector<DirEntry>> list_directory(const FsTree& tree, std::uint64_t dir_id) {
    auto records = scan_records(tree, dir_id, kTypeDirRecord);
    if (!records) return std::unexpected(records.error());
    std::vector<DirEntry> out;
    out.reserve(records->size());
    for (const auto& [key, value] : *records) {
        auto name = decode_drec_name(key);
        if (!name) continue;
        auto drec = DrecVal::parse(value);
        if (!drec) continue;
        DirEntry entry;
        entry.name = std::move(*name);
        entry.file_id = drec->file_id;
        entry.kind = kind_of_drec(drec->flags);
        // A listing shows what it can: an entry whose inode is missing or unreadable keeps its name and
        // kind, with zeros for the inode's fields.
        if (auto inode = lookup_inode(tree, drec->file_id)) {
            entry.size = inode->logical_size();
            entry.create_time = inode->create_time;
            entry.modify_time = inode->mod_time;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::vector<FileExtent>> lookup_extents(const FsTree& tree, std::uint64_t private_id) {
    auto records = scan_records(tree, private_id, kTypeFileExtent);
    if (!records) return std::unexpected(records.error());
    std::vector<FileExtent> out;
    out.reserve(records->size());
    for (const auto& [key, value] : *records) {
        auto extent = FileExtentVal::parse(value);
        if (!extent) return std::unexpected(extent.error());
        // A key too short to carry its logical address gives none; the extent then simply follows the
        // one before it.
        const std::uint64_t logical = key.size() >= kExtentKeySize ? common::le64(key, 8) : 0;
        out.push_back(FileExtent{logical, *extent});
    }
    return out;
}

}  // namespace apfs::catalog
