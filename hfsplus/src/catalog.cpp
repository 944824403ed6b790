// Catalog lookups: one (parent id, name), the entries of one folder, and a path from the root folder.

#include "hfsplus/catalog.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <unordered_set>

#include "common/repeated_name.hpp"
#include "common/text.hpp"
#include "hfsplus/unicode.hpp"

namespace hfsplus::catalog {

namespace {

Ordering compare_ids(std::uint32_t a, std::uint32_t b) {
    return a < b ? Ordering::Less : (a > b ? Ordering::Greater : Ordering::Equal);
}

}  // namespace

NameOrder name_order_for(const VolumeHeader& volume, const btree::BTreeHeader& catalog) {
    if (!volume.is_hfsx) return NameOrder::CaseFolding;
    return catalog.key_compare_type == kCaseFoldingCompare ? NameOrder::CaseFolding : NameOrder::Binary;
}

namespace {

// fold_unit of the ASCII units, looked up once: nearly every name of a catalog is ASCII, and a search
// folds every unit of every key it compares.
const std::array<std::uint16_t, 128>& ascii_folds() {
    static const std::array<std::uint16_t, 128> folds = [] {
        std::array<std::uint16_t, 128> t{};
        for (std::uint16_t u = 0; u < 128; ++u) t[u] = unicode::fold_unit(u);
        return t;
    }();
    return folds;
}

std::uint16_t fold(std::uint16_t unit) { return unit < 128 ? ascii_folds()[unit] : unicode::fold_unit(unit); }

// How a catalog key stands relative to one (parent id, name). The key's name is compared where it lies
// in the node, unit by unit (big-endian), against the target prepared once: its units as they are
// (binary order) or folded with the skipped ones left out, which is how compare_binary and
// compare_case_folding order two names.
class KeyOrder {
public:
    KeyOrder(std::uint32_t parent_id, std::span<const std::uint16_t> name, NameOrder order)
        : parent_id_(parent_id), order_(order), folds_(ascii_folds().data()) {
        // Catalog names hold at most 255 units; a longer target (only a path can give one) goes to the heap.
        if (name.size() > inline_.size()) heap_.resize(name.size());
        std::uint16_t* out = heap_.empty() ? inline_.data() : heap_.data();
        for (std::uint16_t u : name) {
            if (order == NameOrder::Binary) {
                out[wanted_++] = u;
            } else if (const std::uint16_t f = fold(u); f != 0) {
                out[wanted_++] = f;
            }
        }
        target_ = out;
    }
    // target_ points into the object itself.
    KeyOrder(const KeyOrder&) = delete;
    KeyOrder& operator=(const KeyOrder&) = delete;

    Ordering operator()(common::Bytes record) const {
        // An unreadable key counts as lying before every target, so searches and scans step over it
        // (parse_catalog_key's conditions).
        if (record.size() < kCatalogKeyHeaderSize) return Ordering::Less;
        const std::uint8_t* key = record.data();
        const std::size_t length = std::size_t{key[6]} << 8 | key[7];
        if (kCatalogKeyHeaderSize + 2 * length > record.size()) return Ordering::Less;
        const std::uint32_t parent =
            std::uint32_t{key[2]} << 24 | std::uint32_t{key[3]} << 16 | std::uint32_t{key[4]} << 8 | key[5];
        if (auto by_id = compare_ids(parent, parent_id_); by_id != Ordering::Equal) return by_id;
        const std::uint8_t* units = key + kCatalogKeyHeaderSize;
        std::size_t j = 0;
        for (std::size_t i = 0; i < length; ++i) {
            std::uint16_t u = static_cast<std::uint16_t>(units[2 * i] << 8 | units[2 * i + 1]);
            if (order_ == NameOrder::CaseFolding) {
                u = u < 128 ? folds_[u] : unicode::fold_unit(u);
                if (u == 0) continue;
            }
            if (j == wanted_) return Ordering::Greater;
            if (u != target_[j]) return compare_ids(u, target_[j]);
            ++j;
        }
        return j == wanted_ ? Ordering::Equal : Ordering::Less;
    }

private:
    std::uint32_t parent_id_;
    NameOrder order_;
    const std::uint16_t* folds_;
    std::array<std::uint16_t, 256> inline_;
    std::vector<std::uint16_t> heap_;
    const std::uint16_t* target_ = nullptr;
    std::size_t wanted_ = 0;
};

}  // namespace

btree::Comparator make_catalog_comparator(std::uint32_t parent_id, std::span<const std::uint16_t> name,
                                          NameOrder order) {
    return [order = std::make_shared<const KeyOrder>(parent_id, name, order)](common::Bytes record) {
        return (*order)(record);
    };
}

Result<std::optional<CatalogRecord>> lookup_catalog(const CatalogTree& tree, std::uint32_t parent_id,
                                                    std::span<const std::uint16_t> name) {
    auto found = btree::search_btree(tree.source, tree.header, KeyOrder(parent_id, name, tree.order), tree.nodes);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<CatalogRecord>{};
    // The leaf's buffers go back to the operation's cache once its record is parsed.
    struct GiveBack {
        btree::NodeCache* nodes;
        btree::BTreeNode& leaf;
        ~GiveBack() {
            if (nodes) nodes->recycle(std::move(leaf));
        }
    } give_back{tree.nodes, (*found)->leaf};
    auto bytes = (*found)->leaf.record_data((*found)->index);
    if (!bytes) return std::unexpected(bytes.error());
    auto data_offset = catalog_key_data_offset(*bytes);
    if (!data_offset) return std::unexpected(data_offset.error());
    if (bytes->size() <= *data_offset)
        return std::unexpected(HfsPlusError::invalid_btree("record data missing after key"));
    auto record = parse_catalog_record(bytes->subspan(*data_offset));
    if (!record) return std::unexpected(record.error());
    return std::optional<CatalogRecord>(std::move(*record));
}

namespace {

Result<std::vector<CatalogEntry>> folder_records(const CatalogTree& tree, std::uint32_t parent_id) {
    std::vector<CatalogEntry> entries;
    // The folder's own thread record has the smallest key of the folder, (parent_id, empty name), so the
    // descent lands on the first leaf that can hold any of its entries.
    auto leaf = btree::find_first_leaf(tree.source, tree.header, KeyOrder(parent_id, {}, tree.order), tree.nodes);
    if (!leaf) return std::unexpected(leaf.error());
    if (!*leaf) return entries;
    btree::BTreeNode node = std::move(**leaf);
    entries.reserve(node.descriptor.num_records);
    // The leaf the folder ends on is where the listing of the next folder of a walk often begins.
    struct KeepLeaf {
        btree::NodeCache* nodes;
        btree::BTreeNode& leaf;
        ~KeepLeaf() {
            if (nodes) nodes->keep_leaf(std::move(leaf));
        }
    } keep_leaf{tree.nodes, node};
    // A forward link that returns to a node already read would repeat the folder forever.
    std::unordered_set<std::uint32_t> visited{node.number};
    for (;;) {
        if (node.descriptor.kind != btree::kLeafNode) return entries;
        for (std::size_t i = 0; i < node.descriptor.num_records; ++i) {
            auto bytes = node.record_data(i);
            if (!bytes) return std::unexpected(bytes.error());
            auto key = parse_catalog_key(*bytes);
            if (!key) continue;
            if (key->key.parent_id < parent_id) continue;
            if (key->key.parent_id > parent_id) return entries;
            if (bytes->size() <= key->data_offset) continue;
            auto record = parse_catalog_record(bytes->subspan(key->data_offset));
            if (!record) return std::unexpected(record.error());
            if (std::holds_alternative<CatalogThread>(*record)) continue;
            entries.push_back(CatalogEntry{std::move(key->key.name), std::move(*record)});
        }
        const std::uint32_t next = node.descriptor.f_link;
        if (next == 0) return entries;
        if (!visited.insert(next).second)
            return std::unexpected(HfsPlusError::invalid_btree(fmt::format("leaf chain loops back to node {}", next)));
        if (auto read = btree::read_node_into(tree.source, tree.header, next, node); !read) {
            keep_leaf.nodes = nullptr;  // half read
            return std::unexpected(read.error());
        }
    }
}

}  // namespace

Result<std::vector<CatalogEntry>> list_folder(const CatalogTree& tree, std::uint32_t parent_id) {
    auto entries = folder_records(tree, parent_id);
    if (!entries) return entries;
    // Names are compared as stored, unit for unit: names that only fold alike are two names.
    const auto name_of = [](const CatalogEntry& e) -> const std::vector<std::uint16_t>& { return e.name; };
    if (const auto* twice = common::find_repeated_name(*entries, name_of))
        return std::unexpected(
            HfsPlusError::corrupted_data(fmt::format("folder {} holds two entries named {}", parent_id,
                                                     common::quoted(unicode::catalog_name_to_text(twice->name)))));
    return entries;
}

DirEntry make_dir_entry(const CatalogEntry& entry) {
    DirEntry out;
    out.name = unicode::catalog_name_to_text(entry.name);
    if (const auto* folder = std::get_if<CatalogFolder>(&entry.record)) {
        out.size = 0;
        out.id = folder->folder_id;
        out.create_time = folder->create_date;
        out.modify_time = folder->content_mod_date;
        out.kind = EntryKind::Directory;
    } else if (const auto* file = std::get_if<CatalogFile>(&entry.record)) {
        out.size = file->data_fork.logical_size;
        out.id = file->file_id;
        out.create_time = file->create_date;
        out.modify_time = file->content_mod_date;
        out.kind = file->is_symlink() ? EntryKind::Symlink : EntryKind::File;
    }
    return out;
}

Result<std::vector<DirEntry>> list_directory(const CatalogTree& tree, std::uint32_t parent_id) {
    auto entries = list_folder(tree, parent_id);
    if (!entries) return std::unexpected(entries.error());
    std::vector<DirEntry> out;
    out.reserve(entries->size());
    for (const auto& e : *entries) out.push_back(make_dir_entry(e));
    return out;
}

Result<ResolvedPath> resolve_path(const CatalogTree& whole, std::string_view path) {
    btree::NodeCache nodes;
    const CatalogTree tree{whole.source, whole.header, whole.order, whole.nodes ? whole.nodes : &nodes};
    std::vector<std::string_view> components;
    components.reserve(16);
    for (std::size_t pos = 0; pos <= path.size();) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > pos) components.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }

    if (components.empty()) {
        // The root folder's record is keyed (1, volume name); its thread is keyed (2, ""). A record keyed
        // (1, "") is looked for first, as some writers store one.
        auto direct = lookup_catalog(tree, kRootParentId, {});
        if (!direct) return std::unexpected(direct.error());
        if (*direct) return ResolvedPath{std::move(**direct), {}};
        auto listed = list_folder(tree, kRootParentId);
        if (!listed) return std::unexpected(listed.error());
        if (listed->empty()) return std::unexpected(HfsPlusError::file_not_found("root folder"));
        auto& first = listed->front();
        return ResolvedPath{std::move(first.record), unicode::catalog_name_to_text(first.name)};
    }

    std::uint32_t parent = kRootFolderId;
    std::string walked;
    walked.reserve(path.size());
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) walked.push_back('/');
        walked.append(components[i]);
        unicode::text_to_catalog_name(components[i], units);
        auto found = lookup_catalog(tree, parent, units);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(HfsPlusError::file_not_found(walked));
        if (auto r = follow_directory_link(tree, **found, walked); !r) return std::unexpected(r.error());
        if (i + 1 == components.size()) return ResolvedPath{std::move(**found), std::string(components[i])};
        if (const auto* folder = std::get_if<CatalogFolder>(&**found)) {
            parent = folder->folder_id;
        } else if (std::holds_alternative<CatalogFile>(**found)) {
            return std::unexpected(HfsPlusError::not_a_directory(walked));
        } else {
            return std::unexpected(HfsPlusError::corrupted_data("unexpected thread record in path resolution"));
        }
    }
    return std::unexpected(HfsPlusError::file_not_found(walked));  // not reached: the loop returns
}

}  // namespace hfsplus::catalog
