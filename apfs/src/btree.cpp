#include "apfs/btree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "apfs/omap.hpp"
#include "apfs/records.hpp"

namespace apfs::btree {

namespace {

using NodePtr = std::shared_ptr<const BTreeNode>;

// One search: its parameters, fixed once the root is read, and the blocks it has entered. Nodes carry no
// parent pointers and their level fields are not trusted, so a damaged tree can link back to a node
// already on the way (a loop) or to one node from many parents; neither may be entered twice.
struct Search {
    common::ByteSource& source;
    std::uint32_t block_size;
    std::uint32_t key_size;
    std::uint32_t val_size;
    const KeyCompare& compare;
    std::optional<omap::ObjectMap> omap;
    SearchCache* cache = nullptr;
    // Most searches enter a handful of nodes (one per level): a short list in place is searched faster
    // than a hash set is built, and costs no allocation. A scan over many leaves moves to the set.
    static constexpr std::size_t kShortList = 32;
    std::array<std::uint64_t, kShortList> entered{};
    std::size_t entered_count = 0;
    std::unordered_set<std::uint64_t> entered_many;

    bool enter(std::uint64_t block) {
        if (entered_count < kShortList) {
            const auto end = entered.begin() + entered_count;
            if (std::find(entered.begin(), end, block) != end) return false;
            entered[entered_count++] = block;
            return true;
        }
        if (entered_many.empty()) entered_many.insert(entered.begin(), entered.end());
        return entered_many.insert(block).second;
    }

    Result<NodePtr> read_node(std::uint64_t block) {
        if (!enter(block))
            return std::unexpected(ApfsError::invalid_btree(fmt::format("node at block {} is reached twice", block)));
        if (cache)
            if (auto kept = cache->node(block)) return kept;
        auto bytes = object::read_block(source, block, block_size);
        if (!bytes) return std::unexpected(bytes.error());
        auto node = BTreeNode::parse(std::move(*bytes));
        if (!node) return std::unexpected(node.error());
        auto shared = std::make_shared<const BTreeNode>(std::move(*node));
        if (cache) cache->keep_node(block, shared);
        return shared;
    }

    Result<NodePtr> read_child(const BTreeNode& parent, std::uint64_t j, std::size_t depth) {
        if (depth > kMaxTreeDepth)
            return std::unexpected(ApfsError::invalid_btree(fmt::format("tree deeper than {} levels", kMaxTreeDepth)));
        auto id = parent.child_oid(j);
        if (!id) return std::unexpected(id.error());
        std::uint64_t block = *id;
        if (omap) {
            const auto kept = cache ? cache->translation(*id) : std::nullopt;
            if (kept) {
                block = *kept;
            } else {
                auto translated = omap::omap_lookup(source, *omap, block_size, *id, cache);
                if (!translated) return std::unexpected(translated.error());
                block = *translated;
                if (cache) cache->keep_translation(*id, block);
            }
        }
        return read_node(block);
    }

    Result<std::optional<std::vector<std::uint8_t>>> lookup(NodePtr node) {
        for (std::size_t depth = 1;; ++depth) {
            if (node->is_leaf()) {
                for (std::uint64_t i = 0; i < node->nkeys; ++i) {
                    auto key = node->key(i, key_size);
                    if (!key) return std::unexpected(key.error());
                    const Ordering o = compare(*key);
                    if (o == Ordering::Less) continue;
                    if (o == Ordering::Greater) return std::nullopt;
                    auto value = node->value(i, val_size);
                    if (!value) return std::unexpected(value.error());
                    return std::vector<std::uint8_t>(value->begin(), value->end());
                }
                return std::nullopt;
            }
            if (node->nkeys == 0) return std::nullopt;
            auto first = node->key(0, key_size);
            if (!first) return std::unexpected(first.error());
            if (compare(*first) == Ordering::Greater) return std::nullopt;
            // The last child whose first key is not greater than the target.
            std::uint64_t chosen = node->nkeys - 1;
            for (std::uint64_t j = 1; j < node->nkeys; ++j) {
                auto key = node->key(j, key_size);
                if (!key) return std::unexpected(key.error());
                if (compare(*key) == Ordering::Greater) {
                    chosen = j - 1;
                    break;
                }
            }
            auto child = read_child(*node, chosen, depth);
            if (!child) return std::unexpected(child.error());
            node = std::move(*child);
        }
    }

    // True while the scan goes on; false once a greater key has been met anywhere in the tree, or the
    // visitor has had enough. Leaves are visited left to right from the first one that can hold an equal
    // key.
    Result<bool> scan(const BTreeNode& node, std::size_t depth, const EntryVisitor& visit) {
        if (node.is_leaf()) {
            for (std::uint64_t i = 0; i < node.nkeys; ++i) {
                auto key = node.key(i, key_size);
                if (!key) return std::unexpected(key.error());
                const Ordering o = compare(*key);
                if (o == Ordering::Less) continue;
                if (o == Ordering::Greater) return false;
                auto value = node.value(i, val_size);
                if (!value) return std::unexpected(value.error());
                auto more = visit(*key, *value);
                if (!more) return std::unexpected(more.error());
                if (!*more) return false;
            }
            return true;
        }
        for (std::uint64_t j = 0; j < node.nkeys; ++j) {
            // Child j holds keys below the first key of child j + 1; when that key already orders before
            // the target, nothing in child j can be equal. Skipping it keeps a directory scan from reading
            // every leaf to its left, which would make a walk quadratic in the size of the tree. An index
            // key that cannot be read skips nothing.
            if (j + 1 < node.nkeys) {
                auto next_key = node.key(j + 1, key_size);
                if (next_key && compare(*next_key) == Ordering::Less) continue;
            }
            // Child j's first key is its smallest: when it is already greater, neither it nor anything to
            // its right can be equal, and the scan ends without reading it.
            if (j > 0) {
                auto first_key = node.key(j, key_size);
                if (first_key && compare(*first_key) == Ordering::Greater) return false;
            }
            auto child = read_child(node, j, depth + 1);
            if (!child) return std::unexpected(child.error());
            auto more = scan(**child, depth + 1, visit);
            if (!more) return std::unexpected(more.error());
            if (!*more) return false;
        }
        return true;
    }
};

// Reads the root and settles the key and value sizes: the root's tree info, where it gives them, wins
// over the caller's for every node of the search.
Result<std::pair<Search, NodePtr>> begin(common::ByteSource& source, std::uint64_t root_block,
                                         std::uint32_t block_size, std::uint32_t key_size, std::uint32_t val_size,
                                         const KeyCompare& compare, std::optional<omap::ObjectMap> omap,
                                         SearchCache* cache) {
    Search search{source, block_size, key_size, val_size, compare, omap, cache, {}, 0, {}};
    auto root = search.read_node(root_block);
    if (!root) return std::unexpected(root.error());
    if ((*root)->info) {
        if ((*root)->info->key_size != 0) search.key_size = (*root)->info->key_size;
        if ((*root)->info->val_size != 0) search.val_size = (*root)->info->val_size;
    }
    return std::pair<Search, NodePtr>(std::move(search), std::move(*root));
}

}  // namespace

KeyCompare compare_omap_key(std::uint64_t oid) {
    return [oid](common::Bytes key) {
        if (key.size() < 16) return Ordering::Less;
        return compare_numbers<std::uint64_t>(common::le64(key, 0), oid);
    };
}

KeyCompare compare_fs_key(std::uint64_t oid, std::uint8_t record_type) {
    return [oid, record_type](common::Bytes key) { return compare_fs_header(key, oid, record_type); };
}

std::shared_ptr<const BTreeNode> SearchCache::node(std::uint64_t block) const {
    auto it = nodes_.find(block);
    return it == nodes_.end() ? nullptr : it->second;
}

void SearchCache::keep_node(std::uint64_t block, std::shared_ptr<const BTreeNode> node) {
    const std::size_t bytes = node->data.size() + node->toc.size() * sizeof(TocEntry) + sizeof(BTreeNode);
    if (bytes > kNodeBytes) return;
    if (node_bytes_ + bytes > kNodeBytes) {
        nodes_.clear();
        node_bytes_ = 0;
    }
    if (nodes_.emplace(block, std::move(node)).second) node_bytes_ += bytes;
}

std::optional<std::uint64_t> SearchCache::translation(std::uint64_t oid) const {
    auto it = translations_.find(oid);
    if (it == translations_.end()) return std::nullopt;
    return it->second;
}

void SearchCache::keep_translation(std::uint64_t oid, std::uint64_t block) {
    if (translations_.size() >= kTranslations) translations_.clear();
    translations_.emplace(oid, block);
}

Result<std::optional<std::vector<std::uint8_t>>> btree_lookup(common::ByteSource& source, std::uint64_t root_block,
                                                              std::uint32_t block_size, std::uint32_t key_size,
                                                              std::uint32_t val_size, const KeyCompare& compare,
                                                              std::optional<omap::ObjectMap> omap, SearchCache* cache) {
    auto started = begin(source, root_block, block_size, key_size, val_size, compare, omap, cache);
    if (!started) return std::unexpected(started.error());
    return started->first.lookup(std::move(started->second));
}

Result<void> btree_visit(common::ByteSource& source, std::uint64_t root_block, std::uint32_t block_size,
                         std::uint32_t key_size, std::uint32_t val_size, const KeyCompare& compare,
                         std::optional<omap::ObjectMap> omap, const EntryVisitor& visit, SearchCache* cache) {
    auto started = begin(source, root_block, block_size, key_size, val_size, compare, omap, cache);
    if (!started) return std::unexpected(started.error());
    auto done = started->first.scan(*started->second, 0, visit);
    if (!done) return std::unexpected(done.error());
    return {};
}

Result<std::vector<KeyValue>> btree_scan(common::ByteSource& source, std::uint64_t root_block, std::uint32_t block_size,
                                         std::uint32_t key_size, std::uint32_t val_size, const KeyCompare& compare,
                                         std::optional<omap::ObjectMap> omap, SearchCache* cache) {
    std::vector<KeyValue> out;
    auto done = btree_visit(source, root_block, block_size, key_size, val_size, compare, omap,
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
