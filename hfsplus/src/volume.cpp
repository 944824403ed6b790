/*
 * Opens an HFS+ image and answers path queries against it. Opening parses the volume header, reads
 * the extents-overflow B-tree header from its inline runs, then uses that tree to gather all
 * catalog runs before reading the catalog header; the volume owns the byte source and these
 * headers. Queries resolve paths through the catalog, swap a file hard link for its iNode file
 * through HardLinkResolver, and read a file's data fork through the extents code. Listings keep
 * each entry's own name but report an iNode's size and id, so sizes agree with the bytes read.
 */
#include "hfsplus/volume.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "hfsplus/extents.hpp"
#include "hfsplus/unicode.hpp"

namespace hfsplus {

using catalog::CatalogFile;
using catalog::CatalogFolder;
using catalog::CatalogRecord;
using catalog::CatalogThread;

namespace {

HfsPlusError unexpected_thread() { return HfsPlusError::corrupted_data("unexpected thread record"); }

std::span<const std::uint16_t> private_folder_units() {
    return {reinterpret_cast<const std::uint16_t*>(kPrivateDataFolderName.data()), kPrivateDataFolderName.size()};
}

// Finds the iNode files of hard links; the private folder is looked up once per operation.
class HardLinkResolver {
public:
    // The resolver keeps a reference to the tree, so it must not outlive the catalog view it was
    // built from.
    explicit HardLinkResolver(const catalog::CatalogTree& tree) : tree_(tree) {}

    // The iNode file of a hard-link record, or none when the record is no hard link or its iNode is missing.
    Result<std::optional<CatalogFile>> target(const CatalogFile& link) {
        if (!link.is_hard_link()) return std::optional<CatalogFile>{};
        // The private folder is looked up on the first hard link only; a missing folder is cached
        // as 0, so later links skip the lookup too.
        if (!private_folder_) {
            auto found = catalog::lookup_catalog(tree_, catalog::kRootFolderId, private_folder_units());
            if (!found) return std::unexpected(found.error());
            const auto* folder = *found ? std::get_if<CatalogFolder>(&**found) : nullptr;
            private_folder_ = folder ? folder->folder_id : 0;
        }
        // With no private folder, no hard link can be resolved and each is reported as having no
        // target.
        if (*private_folder_ == 0) return std::optional<CatalogFile>{};
        // The iNode name comes from the link's bsd.special field, e.g. 123 gives "iNode123",
        // sought in the private folder.
        const auto name = unicode::string_to_utf16(fmt::format("iNode{}", link.bsd.special));
        auto found = catalog::lookup_catalog(tree_, *private_folder_, name);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<CatalogFile>{};
        // A folder or thread record under the iNode name is treated the same as a missing one.
        if (auto* file = std::get_if<CatalogFile>(&**found)) return std::optional<CatalogFile>(std::move(*file));
        return std::optional<CatalogFile>{};
    }

private:
    const catalog::CatalogTree& tree_;
    std::optional<std::uint32_t> private_folder_;
};

// A file record whose data fork can be read: a hard link still standing for itself has lost its iNode,
// and a compressed file keeps its data in an attribute.
Result<void> check_data_file(const CatalogFile& file, std::string_view path) {
    // Called after hard-link resolution, so a record still flagged as a hard link is one whose
    // iNode was not found.
    if (file.is_hard_link())
        return std::unexpected(
            HfsPlusError::corrupted_data(fmt::format("hard link {} names a missing iNode{}", path, file.bsd.special)));
    if (file.is_compressed())
        return std::unexpected(HfsPlusError::unsupported("compressed file: " + std::string(path)));
    return {};
}

// A thread record matches neither branch and yields a default-built stat.
HfsFileStat stat_of(const CatalogRecord& record) {
    HfsFileStat st;
    if (const auto* folder = std::get_if<CatalogFolder>(&record)) {
        st.id = folder->folder_id;
        st.create_time = folder->create_date;
        st.modify_time = folder->content_mod_date;
        st.uid = folder->bsd.owner_id;
        st.gid = folder->bsd.group_id;
        st.mode = folder->bsd.file_mode;
        st.kind = EntryKind::Directory;
    } else if (const auto* file = std::get_if<CatalogFile>(&record)) {
        st.size = file->data_fork.logical_size;
        st.resource_fork_size = file->resource_fork.logical_size;
        st.id = file->file_id;
        st.create_time = file->create_date;
        st.modify_time = file->content_mod_date;
        st.uid = file->bsd.owner_id;
        st.gid = file->bsd.group_id;
        st.mode = file->bsd.file_mode;
        // Counts only the nonzero inline runs; runs in the extents-overflow file are not included.
        for (const auto& e : file->data_fork.extents)
            if (e.block_count != 0) ++st.data_fork_extents;
        st.kind = EntryKind::File;
    }
    return st;
}

}  // namespace

// The name order is derived from the members rather than the parameters, since the parameters have
// already been moved from.
HfsVolume::HfsVolume(std::unique_ptr<common::ByteSource> source, VolumeHeader header, btree::BTreeHeader catalog,
                     btree::BTreeHeader extents)
    : source_(std::move(source)),
      header_(std::move(header)),
      catalog_header_(std::move(catalog)),
      extents_header_(std::move(extents)),
      name_order_(catalog::name_order_for(header_, catalog_header_)) {}

Result<HfsVolume> HfsVolume::open(std::unique_ptr<common::ByteSource> source) {
    auto header = VolumeHeader::parse(*source);
    if (!header) return std::unexpected(header.error());
    // TN1150: the extents-overflow file never has overflow extents of its own, so its inline runs are all
    // of it. The catalog may continue in the extents-overflow file under file id 4.
    auto extents = btree::read_btree_header(*source, header->extents_file, btree::inline_extents(header->extents_file),
                                            header->block_size);
    if (!extents) return std::unexpected(extents.error());
    // The catalog runs need the extents tree just read, which fixes the order of these two steps.
    auto catalog_runs = extents::collect_fork_extents(*source, *extents, header->catalog_file, catalog::kCatalogFileId,
                                                      extents::kDataFork, header->block_size);
    if (!catalog_runs) return std::unexpected(catalog_runs.error());
    auto catalog =
        btree::read_btree_header(*source, header->catalog_file, std::move(*catalog_runs), header->block_size);
    if (!catalog) return std::unexpected(catalog.error());
    return HfsVolume(std::move(source), std::move(*header), std::move(*catalog), std::move(*extents));
}

Result<HfsVolume> HfsVolume::open(const std::string& path) {
    auto source = common::FileSource::open(path);
    // An open failure from the file layer is reported as an Io error.
    if (!source) return std::unexpected(HfsPlusError::io(source.error()));
    return open(std::unique_ptr<common::ByteSource>(std::move(*source)));
}

// A fresh resolver per call, so the private folder is looked up again on every call.
Result<std::optional<CatalogFile>> HfsVolume::hard_link_target(const CatalogFile& file) const {
    const auto tree = catalog();
    HardLinkResolver resolver(tree);
    return resolver.target(file);
}

Result<std::vector<RecordEntry>> HfsVolume::list_folder_entries(std::uint32_t folder_id, bool keep_records,
                                                                btree::NodeCache* nodes) const {
    const auto tree = catalog(nodes);
    auto listed = catalog::list_folder(tree, folder_id);
    if (!listed) return std::unexpected(listed.error());
    HardLinkResolver links(tree);
    // Holds the directory-link private folder across every entry, so follow_directory_link can
    // reuse it rather than look it up per link.
    std::optional<std::uint32_t> private_dir_folder;
    std::vector<RecordEntry> out;
    out.reserve(listed->size());
    for (auto& entry : *listed) {
        const bool directory_link = std::holds_alternative<CatalogFile>(entry.record) &&
                                    std::get<CatalogFile>(entry.record).is_directory_link();
        if (directory_link) {
            const std::string shown = unicode::catalog_name_to_text(entry.name);
            // Only the outcome is used: a directory link that cannot be followed fails the whole
            // listing.
            if (auto r = catalog::follow_directory_link(tree, entry.record, shown, &private_dir_folder); !r)
                return std::unexpected(r.error());
        }
        RecordEntry e{catalog::make_dir_entry(entry), std::nullopt, directory_link};
        if (auto* file = std::get_if<CatalogFile>(&entry.record)) {
            // A hard link is listed with its iNode file's size and id, so that the size matches the bytes read.
            auto target = links.target(*file);
            if (!target) return std::unexpected(target.error());
            if (*target) {
                // The entry is rebuilt from the iNode with an empty key, so the link's own name is
                // saved and put back afterward.
                const std::string name = std::move(e.name);
                static_cast<DirEntry&>(e) = catalog::make_dir_entry(catalog::CatalogEntry{{}, **target});
                e.name = name;
                if (keep_records) e.file = std::move(**target);
            } else if (keep_records) {
                // An unresolved hard link keeps its own record; read paths later refuse it through
                // check_data_file.
                e.file = std::move(*file);
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<DirEntry>> HfsVolume::list_directory(std::string_view path) const {
    auto resolved = catalog::resolve_path(catalog(), path);
    if (!resolved) return std::unexpected(resolved.error());
    std::uint32_t id = 0;
    if (const auto* folder = std::get_if<CatalogFolder>(&resolved->record)) id = folder->folder_id;
    else if (std::holds_alternative<CatalogFile>(resolved->record))
        return std::unexpected(HfsPlusError::not_a_directory(std::string(path)));
    else return std::unexpected(unexpected_thread());
    // Listed with the folder's id; records are not kept because only DirEntry parts are returned.
    auto listed = list_folder_entries(id, false);
    if (!listed) return std::unexpected(listed.error());
    // Each RecordEntry is cut down to its DirEntry part.
    return std::vector<DirEntry>(listed->begin(), listed->end());
}

Result<HfsFileStat> HfsVolume::stat(std::string_view path) const {
    auto resolved = catalog::resolve_path(catalog(), path);
    if (!resolved) return std::unexpected(resolved.error());
    if (std::holds_alternative<CatalogThread>(resolved->record)) return std::unexpected(unexpected_thread());
    if (const auto* file = std::get_if<CatalogFile>(&resolved->record)) {
        auto target = hard_link_target(*file);
        if (!target) return std::unexpected(target.error());
        // A resolved hard link reports the iNode file's size, id and dates; an unresolved one
        // reports its own record.
        if (*target) return stat_of(CatalogRecord(std::move(**target)));
    }
    return stat_of(resolved->record);
}

Result<std::vector<WalkRecord>> HfsVolume::walk_records() const {
    std::vector<WalkRecord> out;
    // Records are kept, so each WalkRecord carries the catalog file for later reading.
    auto walked = walk_entries(true, [&](std::string&& path, RecordEntry&& entry) {
        out.push_back(WalkRecord{std::move(path), std::move(entry)});
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

// The entries go straight into their final form: a walk of a large volume holds no catalog records.
Result<std::vector<WalkEntry>> HfsVolume::walk() const {
    std::vector<WalkEntry> out;
    auto walked = walk_entries(false, [&](std::string&& path, RecordEntry&& entry) {
        // Only the DirEntry part is moved out; no catalog record was kept for the entry to drop.
        out.push_back(WalkEntry{std::move(path), std::move(static_cast<DirEntry&>(entry))});
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

Result<bool> HfsVolume::exists(std::string_view path) const {
    auto resolved = catalog::resolve_path(catalog(), path);
    if (resolved) return true;
    // Only a not-found failure counts as absence; any other error, such as a damaged tree, is
    // passed on. A resolved thread record counts as existing.
    if (resolved.error().kind == HfsPlusError::Kind::FileNotFound) return false;
    return std::unexpected(resolved.error());
}

Result<CatalogFile> HfsVolume::resolve_path_to_file(std::string_view path) const {
    auto resolved = catalog::resolve_path(catalog(), path);
    if (!resolved) return std::unexpected(resolved.error());
    // A folder is refused here, since only a file record has a data fork to read.
    if (std::holds_alternative<CatalogFolder>(resolved->record))
        return std::unexpected(HfsPlusError::not_a_directory(std::string(path)));
    auto* file = std::get_if<CatalogFile>(&resolved->record);
    if (!file) return std::unexpected(unexpected_thread());
    CatalogFile data_file = std::move(*file);
    if (data_file.is_hard_link()) {
        auto target = hard_link_target(data_file);
        if (!target) return std::unexpected(target.error());
        // When no iNode is found the link record stays, and check_data_file below refuses it.
        if (*target) data_file = std::move(**target);
    }
    if (auto usable = check_data_file(data_file, path); !usable) return std::unexpected(usable.error());
    return data_file;
}

Result<std::uint64_t> HfsVolume::read_record_to(const CatalogFile& file, std::string_view path,
                                                common::Sink& sink) const {
    // Checked again here because callers may pass a record obtained elsewhere, such as from a
    // walk.
    if (auto usable = check_data_file(file, path); !usable) return std::unexpected(usable.error());
    // Reads only the data fork; the resource fork is never read here.
    return extents::read_fork_data(*source_, header_, extents_header_, file.data_fork, file.file_id, sink);
}

Result<std::uint64_t> HfsVolume::read_file_to(std::string_view path, common::Sink& sink) const {
    auto file = resolve_path_to_file(path);
    if (!file) return std::unexpected(file.error());
    return read_record_to(*file, path, sink);
}

// The whole fork is gathered into memory through a VectorSink; read_file_to suits large files
// better.
Result<std::vector<std::uint8_t>> HfsVolume::read_file(std::string_view path) const {
    std::vector<std::uint8_t> out;
    common::VectorSink sink(out);
    auto n = read_file_to(path, sink);
    if (!n) return std::unexpected(n.error());
    return out;
}

}  // namespace hfsplus
