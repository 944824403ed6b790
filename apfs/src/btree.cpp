/*
 * Carries out the parts of a B-tree search that are not templates: entering each node at most
 * once, reading and parsing node blocks, translating child object ids through an object map, and
 * taking key and value sizes from the root. An optional SearchCache, shared by the searches of one
 * operation, keeps parsed nodes and id-to-block translations within fixed bounds, so repeated
 * descents skip the reads. The public btree_lookup, btree_visit and btree_scan each build one
 * Search per call through the inlined templates of btree_search.hpp; btree_scan copies every
 * visited pair out.
 */
#include "apfs/btree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "apfs/object.hpp"
#include "apfs/omap.hpp"
#include "btree_search.hpp"

namespace apfs::btree {

namespace detail {

// False for a block this search has already entered. The first 32 blocks fill the in-place list;
// once it is full, the next call copies the list into the set, and from then on only the set is
// checked and grown.
bool Search::enter(std::uint64_t block) {
    if (entered_count_ < kShortList) {
        const auto end = entered_.begin() + entered_count_;
        if (std::find(entered_.begin(), end, block) != end) return false;
        entered_[entered_count_++] = block;
        return true;
    }
    if (entered_many_.empty()) entered_many_.insert(entered_.begin(), entered_.end());
    return entered_many_.insert(block).second;
}

Result<NodePtr> Search::read_node(std::uint64_t block) {
    // Checked before the cache is asked, so a node the cache already holds is still refused when a
    // loop reaches it a second time in the same search.
    if (!enter(block))
        return std::unexpected(ApfsError::invalid_btree(fmt::format("node at block {} is reached twice", block)));
    if (cache_)
        if (auto kept = cache_->node(block)) return kept;
    NodeBytes bytes(block_size_);
    if (auto r = object::read_block_into(source_, block, bytes); !r) return std::unexpected(r.error());
    auto node = BTreeNode::parse(std::move(bytes));
    if (!node) return std::unexpected(node.error());
    auto shared = std::make_shared<const BTreeNode>(std::move(*node));
    // The node is shared, not copied: later searches under the same cache get this parsed node
    // without reading its block again.
    if (cache_) cache_->keep_node(block, shared);
    return shared;
}

Result<NodePtr> Search::read_child(const BTreeNode& parent, std::uint64_t j, std::size_t depth) {
    // A second bound beside the entered set: a chain of distinct blocks could otherwise nest
    // without end.
    if (depth > kMaxTreeDepth)
        return std::unexpected(ApfsError::invalid_btree(fmt::format("tree deeper than {} levels", kMaxTreeDepth)));
    auto id = parent.child_oid(j);
    if (!id) return std::unexpected(id.error());
    std::uint64_t block = *id;
    // With an object map a child id is virtual and needs a translation; without one the id is
    // already the block address.
    if (omap_) {
        const auto kept = cache_ ? cache_->translation(*id) : std::nullopt;
        if (kept) {
            block = *kept;
        } else {
            auto translated = omap::omap_lookup(source_, *omap_, block_size_, *id, cache_);
            if (!translated) return std::unexpected(translated.error());
            block = *translated;
            if (cache_) cache_->keep_translation(*id, block);
        }
    }
    return read_node(block);
}

Result<NodePtr> Search::begin(std::uint64_t root_block) {
    auto root = read_node(root_block);
    if (!root) return std::unexpected(root.error());
    // A size of 0 in the tree info keeps the caller's value, so a root that gives no fixed sizes
    // does not erase sizes the caller passed.
    if ((*root)->info) {
        if ((*root)->info->key_size != 0) key_size_ = (*root)->info->key_size;
        if ((*root)->info->val_size != 0) val_size_ = (*root)->info->val_size;
    }
    return root;
}

}  // namespace detail

KeyCompare compare_omap_key(std::uint64_t oid) { return detail::OmapKeyOrder{oid}; }

KeyCompare compare_fs_key(std::uint64_t oid, std::uint8_t record_type) { return detail::FsKeyOrder{oid, record_type}; }

std::shared_ptr<const BTreeNode> SearchCache::node(std::uint64_t block) const {
    for (std::size_t k = 0; k < few_node_count_; ++k)
        if (few_nodes_[k].first == block) return few_nodes_[k].second;
    if (nodes_.empty()) return nullptr;
    auto it = nodes_.find(block);
    return it == nodes_.end() ? nullptr : it->second;
}

void SearchCache::keep_node(std::uint64_t block, std::shared_ptr<const BTreeNode> node) {
    // A node's cost is its bytes plus the struct; one node costing more than kNodeBytes on its own
    // is never kept.
    const std::size_t bytes = node->data.size() + sizeof(BTreeNode);
    if (bytes > kNodeBytes) return;
    // Nothing is evicted one node at a time: when the new node would overflow the budget,
    // everything kept is dropped and the count restarts from this node.
    if (node_bytes_ + bytes > kNodeBytes) {
        for (std::size_t k = 0; k < few_node_count_; ++k) few_nodes_[k].second.reset();
        few_node_count_ = 0;
        nodes_.clear();
        node_bytes_ = 0;
    }
    // Asked only after any clearing, so a block already kept is neither stored nor counted twice.
    if (this->node(block)) return;
    if (few_node_count_ < kShortList) few_nodes_[few_node_count_++] = {block, std::move(node)};
    else nodes_.emplace(block, std::move(node));
    node_bytes_ += bytes;
}

std::optional<std::uint64_t> SearchCache::translation(std::uint64_t oid) const {
    for (std::size_t k = 0; k < few_translation_count_; ++k)
        if (few_translations_[k].first == oid) return few_translations_[k].second;
    if (translations_.empty()) return std::nullopt;
    auto it = translations_.find(oid);
    if (it == translations_.end()) return std::nullopt;
    return it->second;
}

void SearchCache::keep_translation(std::uint64_t oid, std::uint64_t block) {
    // Like the nodes, all translations are dropped together once kTranslations are held, rather
    // than one at a time.
    if (few_translation_count_ + translations_.size() >= kTranslations) {
        few_translation_count_ = 0;
        translations_.clear();
    }
    if (translation(oid)) return;
    if (few_translation_count_ < kShortList) few_translations_[few_translation_count_++] = {oid, block};
    else translations_.emplace(oid, block);
}

Result<std::optional<std::vector<std::uint8_t>>> btree_lookup(common::ByteSource& source, std::uint64_t root_block,
                                                              std::uint32_t block_size, std::uint32_t key_size,
                                                              std::uint32_t val_size, const KeyCompare& compare,
                                                              std::optional<omap::ObjectMap> omap, SearchCache* cache) {
    return detail::lookup(source, root_block, block_size, key_size, val_size, compare, omap, cache);
}

Result<void> btree_visit(common::ByteSource& source, std::uint64_t root_block, std::uint32_t block_size,
                         std::uint32_t key_size, std::uint32_t val_size, const KeyCompare& compare,
                         std::optional<omap::ObjectMap> omap, const EntryVisitor& visit, SearchCache* cache) {
    return detail::visit(source, root_block, block_size, key_size, val_size, compare, omap, visit, cache);
}

Result<std::vector<KeyValue>> btree_scan(common::ByteSource& source, std::uint64_t root_block, std::uint32_t block_size,
                                         std::uint32_t key_size, std::uint32_t val_size, const KeyCompare& compare,
                                         std::optional<omap::ObjectMap> omap, SearchCache* cache) {
    std::vector<KeyValue> out;
    // The visitor always asks for more, so the scan ends only at the first greater key or at the
    // tree's end.
    auto done = detail::visit(
        source, root_block, block_size, key_size, val_size, compare, omap,
        [&](common::Bytes key, common::Bytes value) -> Result<bool> {
            out.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()),
                             std::vector<std::uint8_t>(value.begin(), value.end()));
            return true;
        },
        cache);
    if (!done) return std::unexpected(done.error());
    return out;
}

}  // namespace apfs::btree
