#include "apfs/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "apfs/btree.hpp"
#include "btree_search.hpp"
#include "common/repeated_name.hpp"
#include "common/text.hpp"

namespace apfs::catalog {

namespace {

constexpr std::size_t kExtentKeySize = 16;  // j_file_extent_key_t: header, logical address

Result<std::optional<std::vector<std::uint8_t>>> lookup_record(const FsTree& tree, std::uint64_t oid,
                                                               std::uint8_t type) {
    return btree::detail::lookup(tree.source, tree.fs_root, tree.block_size, 0, 0, btree::detail::FsKeyOrder{oid, type},
                                 tree.omap, tree.cache);
}

// Every record that `compare` holds equal, in tree order, in place (see btree_visit).
template <class Compare, class Visit>
Result<void> visit_records(const FsTree& tree, const Compare& compare, Visit&& visit) {
    return btree::detail::visit(tree.source, tree.fs_root, tree.block_size, 0, 0, compare, tree.omap,
                                std::forward<Visit>(visit), tree.cache);
}

// The value of the first record that `compare` holds equal and whose key `matches`, copied; none when
// there is none. Only the tree's own errors fail.
template <class Compare, class Matches>
Result<std::optional<std::vector<std::uint8_t>>> find_record(const FsTree& tree, const Compare& compare,
                                                             const Matches& matches) {
    std::optional<std::vector<std::uint8_t>> found;
    auto visited = visit_records(tree, compare, [&](common::Bytes key, common::Bytes value) -> Result<bool> {
        if (!matches(key)) return true;
        found.emplace(value.begin(), value.end());
        return false;
    });
    if (!visited) return std::unexpected(visited.error());
    return found;
}

bool xattr_name_is(common::Bytes key, std::string_view name) {
    auto found = decode_xattr_name(key);
    return found && *found == name;
}

// The value of the extended attribute `name` of `oid`, or none. Only the tree's own errors fail.
Result<std::optional<std::vector<std::uint8_t>>> find_xattr(const FsTree& tree, std::uint64_t oid,
                                                            std::string_view name) {
    return find_record(tree, btree::detail::FsKeyOrder{oid, kTypeXattr},
                       [&](common::Bytes key) { return xattr_name_is(key, name); });
}

using btree::Ordering;

// Directory records of `parent` ordered by their name's key: in hashed keys the 22-bit hash (a name hash
// shared by several names makes them all equal), in plain keys the stored name bytes with their NUL. A
// key too short for it is less, like one whose header cannot be read.
struct DrecKeyOrder {
    std::uint64_t parent;
    DrecKeyForm form;
    std::uint32_t hash;
    std::string_view target;  // plain keys: the name with its NUL

    Ordering operator()(common::Bytes key) const {
        if (auto o = btree::compare_fs_header(key, parent, kTypeDirRecord); o != Ordering::Equal) return o;
        if (form == DrecKeyForm::Hashed) {
            if (key.size() < 12) return Ordering::Less;
            return btree::compare_numbers<std::uint32_t>(common::le32(key, 8) >> 10, hash);
        }
        if (key.size() < 10) return Ordering::Less;
        const std::size_t length = std::min<std::size_t>(common::le16(key, 8), key.size() - 10);
        const std::string_view stored(reinterpret_cast<const char*>(key.data()) + 10, length);
        return btree::compare_numbers(stored.compare(target), 0);
    }
};

// The value of the directory record of `parent` named `name`: the first in tree order whose name is
// exactly `name`. Searched by the name's key first, which reads one node per level; when that finds no
// such record (a name this reader cannot hash, or a key written out of the order searched), every record
// of the directory is looked at, so the answer never depends on the writer having ordered the keys.
Result<std::optional<std::vector<std::uint8_t>>> find_drec(const FsTree& tree, std::uint64_t parent,
                                                           std::string_view name) {
    const auto matches = [&](common::Bytes key) { return drec_name_is(key, tree.names, name); };
    std::optional<DrecKeyOrder> by_name;
    std::string stored;
    if (tree.names == DrecKeyForm::Hashed) {
        if (auto hash = drec_name_hash(name, tree.case_insensitive))
            by_name = DrecKeyOrder{parent, tree.names, *hash, {}};
    } else {
        stored.assign(name);
        stored.push_back('\0');
        by_name = DrecKeyOrder{parent, tree.names, 0, stored};
    }
    if (by_name) {
        auto found = find_record(tree, *by_name, matches);
        if (!found || *found) return found;
    }
    return find_record(tree, btree::detail::FsKeyOrder{parent, kTypeDirRecord}, matches);
}

Result<std::optional<std::string>> target_of(std::uint64_t id, const std::optional<std::vector<std::uint8_t>>& value) {
    if (!value) return std::nullopt;
    auto xattr = XattrVal::parse(*value);
    if (!xattr) return std::unexpected(xattr.error());
    if (!xattr->embedded())
        return std::unexpected(
            ApfsError::unsupported(fmt::format("symbolic link {} keeps its target in a data stream", id)));
    common::Bytes target = xattr->data;
    if (!target.empty() && target.back() == 0) target = target.first(target.size() - 1);
    return std::string(reinterpret_cast<const char*>(target.data()), target.size());
}

// The size a listing or stat shows for an inode: a symbolic link's is its target's length when the target
// can be read, like the data fork that holds an HFS+ link's target.
Result<std::uint64_t> shown_size(const FsTree& tree, std::uint64_t id, const InodeVal& inode) {
    if (kind_of_mode(inode.mode) != EntryKind::Symlink) return inode.logical_size();
    auto value = find_xattr(tree, id, kSymlinkXattr);
    if (!value) return std::unexpected(value.error());
    auto target = target_of(id, *value);
    return target && *target ? (*target)->size() : inode.logical_size();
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

Result<std::optional<std::string>> read_symlink_target(const FsTree& tree, std::uint64_t id) {
    auto value = find_xattr(tree, id, kSymlinkXattr);
    if (!value) return std::unexpected(value.error());
    return target_of(id, *value);
}

namespace {

Result<ResolvedPath> resolved(const FsTree& tree, std::uint64_t id) {
    auto inode = lookup_inode(tree, id);
    if (!inode) return std::unexpected(inode.error());
    auto size = shown_size(tree, id, *inode);
    if (!size) return std::unexpected(size.error());
    return ResolvedPath{id, std::move(*inode), *size};
}

}  // namespace

Result<ResolvedPath> resolve_path(const FsTree& tree, std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at) components.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (components.empty()) return resolved(tree, kRootDirId);

    std::uint64_t parent = kRootDirId;
    for (std::size_t i = 0; i < components.size(); ++i) {
        auto match = find_drec(tree, parent, components[i]);
        if (!match) return std::unexpected(match.error());
        if (!*match) return std::unexpected(ApfsError::file_not_found(std::string(components[i])));
        auto drec = DrecVal::parse(**match);
        if (!drec) return std::unexpected(drec.error());
        if (i + 1 == components.size()) return resolved(tree, drec->file_id);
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
    // The records are all read before any inode is looked up, so that the directory's own errors come
    // first, as they would from a scan that copies them.
    std::vector<std::pair<std::string, DrecVal>> records;
    auto visited = visit_records(tree, btree::detail::FsKeyOrder{dir_id, kTypeDirRecord},
                                 [&](common::Bytes key, common::Bytes value) -> Result<bool> {
                                     auto name = decode_drec_name(key, tree.names);
                                     if (!name) return true;
                                     auto drec = DrecVal::parse(value);
                                     if (!drec) return true;
                                     records.emplace_back(std::move(*name), *drec);
                                     return true;
                                 });
    if (!visited) return std::unexpected(visited.error());
    const auto name_of = [](const std::pair<std::string, DrecVal>& r) -> const std::string& { return r.first; };
    if (const auto* twice = common::find_repeated_name(records, name_of))
        return std::unexpected(ApfsError::corrupted_data(
            fmt::format("directory {} holds two entries named {}", dir_id, common::quoted(twice->first))));
    std::vector<DirEntry> out;
    out.reserve(records.size());
    for (auto& [name, drec] : records) {
        DirEntry entry;
        entry.name = std::move(name);
        entry.file_id = drec.file_id;
        entry.kind = kind_of_drec(drec.flags);
        // A listing shows what the directory records say: an entry whose inode is missing or cannot be
        // decoded keeps its name and kind, with zeros for the inode's fields. A tree that cannot be read
        // is no such entry: its error is the listing's, or a damaged volume would list as empty files.
        auto record = lookup_record(tree, drec.file_id, kTypeInode);
        if (!record) return std::unexpected(record.error());
        auto inode =
            *record ? InodeVal::parse(**record) : Result<InodeVal>(std::unexpected(ApfsError::file_not_found({})));
        if (inode) {
            // A record that calls a file a directory would be walked as an empty one, and the file lost;
            // DT_UNKNOWN claims nothing.
            if (drec.entry_type() != 0 && drec.entry_type() != drec_type_of_mode(inode->mode))
                return std::unexpected(ApfsError::corrupted_data(
                    fmt::format("directory record {} of directory {} has type {} but its inode {} has mode {:o}",
                                common::quoted(entry.name), dir_id, drec.entry_type(), drec.file_id, inode->mode)));
            entry.mode = inode->mode;
            auto size = shown_size(tree, drec.file_id, *inode);
            if (!size) return std::unexpected(size.error());
            entry.size = *size;
            entry.create_time = inode->create_time;
            entry.modify_time = inode->mod_time;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::vector<FileExtent>> lookup_extents(const FsTree& tree, std::uint64_t private_id) {
    std::vector<FileExtent> out;
    // A value error is reported once the whole scan has succeeded, as the tree's own errors come first.
    std::optional<ApfsError> bad_value;
    auto visited = visit_records(tree, btree::detail::FsKeyOrder{private_id, kTypeFileExtent},
                                 [&](common::Bytes key, common::Bytes value) -> Result<bool> {
                                     if (bad_value) return true;
                                     auto extent = FileExtentVal::parse(value);
                                     if (!extent) {
                                         bad_value = std::move(extent.error());
                                         return true;
                                     }
                                     // A key too short to carry its logical address gives none; the
                                     // extent then simply follows the one before it.
                                     const std::uint64_t logical =
                                         key.size() >= kExtentKeySize ? common::le64(key, 8) : 0;
                                     out.push_back(FileExtent{logical, *extent});
                                     return true;
                                 });
    if (!visited) return std::unexpected(visited.error());
    if (bad_value) return std::unexpected(std::move(*bad_value));
    return out;
}

}  // namespace apfs::catalog
