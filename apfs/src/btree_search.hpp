#pragma once
// The exact-match lookup and the range scan of btree.hpp as templates over the key order and the visitor,
// for the library's own searches: the order runs for every key a search passes (a whole index node, a
// leaf up to the match), so it is inlined there instead of called through a std::function.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apfs/btree.hpp"

namespace apfs::btree::detail {

using NodePtr = std::shared_ptr<const BTreeNode>;

// One search: its parameters, fixed once the root is read, and the blocks it has entered. Nodes carry no
// parent pointers and their level fields are not trusted, so a damaged tree can link back to a node
// already on the way (a loop) or to one node from many parents; neither may be entered twice.
class Search {
public:
    Search(common::ByteSource& source, std::uint32_t block_size, std::uint32_t key_size, std::uint32_t val_size,
           std::optional<omap::ObjectMap> omap, SearchCache* cache)
        : source_(source),
          block_size_(block_size),
          key_size_(key_size),
          val_size_(val_size),
          omap_(omap),
          cache_(cache) {}

    // Reads the root and settles the key and value sizes: the root's tree info, where it gives them,
    // wins over the caller's for every node of the search.
    Result<NodePtr> begin(std::uint64_t root_block);

    // The value of the first equal entry of the one leaf the descent reaches, or none.
    template <class Compare>
    Result<std::optional<std::vector<std::uint8_t>>> lookup(NodePtr node, const Compare& compare) {
        for (std::size_t depth = 1;; ++depth) {
            if (node->is_leaf()) {
                for (std::uint64_t i = 0; i < node->nkeys; ++i) {
                    auto key = node->key_inside(i, key_size_);
                    if (!key) return std::unexpected(node->key(i, key_size_).error());
                    const Ordering o = compare(*key);
                    if (o == Ordering::Less) continue;
                    if (o == Ordering::Greater) return std::nullopt;
                    auto value = node->value_inside(i, val_size_);
                    if (!value) return std::unexpected(node->value(i, val_size_).error());
                    return std::vector<std::uint8_t>(value->begin(), value->end());
                }
                return std::nullopt;
            }
            if (node->nkeys == 0) return std::nullopt;
            auto first = node->key_inside(0, key_size_);
            if (!first) return std::unexpected(node->key(0, key_size_).error());
            if (compare(*first) == Ordering::Greater) return std::nullopt;
            // The last child whose first key is not greater than the target.
            std::uint64_t chosen = node->nkeys - 1;
            for (std::uint64_t j = 1; j < node->nkeys; ++j) {
                auto key = node->key_inside(j, key_size_);
                if (!key) return std::unexpected(node->key(j, key_size_).error());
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
    template <class Compare, class Visit>
    Result<bool> scan(const BTreeNode& node, std::size_t depth, const Compare& compare, Visit& visit) {
        if (node.is_leaf()) {
            for (std::uint64_t i = 0; i < node.nkeys; ++i) {
                auto key = node.key_inside(i, key_size_);
                if (!key) return std::unexpected(node.key(i, key_size_).error());
                const Ordering o = compare(*key);
                if (o == Ordering::Less) continue;
                if (o == Ordering::Greater) return false;
                auto value = node.value_inside(i, val_size_);
                if (!value) return std::unexpected(node.value(i, val_size_).error());
                Result<bool> more = visit(*key, *value);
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
                auto next_key = node.key_inside(j + 1, key_size_);
                if (next_key && compare(*next_key) == Ordering::Less) continue;
            }
            // Child j's first key is its smallest: when it is already greater, neither it nor anything to
            // its right can be equal, and the scan ends without reading it.
            if (j > 0) {
                auto first_key = node.key_inside(j, key_size_);
                if (first_key && compare(*first_key) == Ordering::Greater) return false;
            }
            auto child = read_child(node, j, depth + 1);
            if (!child) return std::unexpected(child.error());
            auto more = scan(**child, depth + 1, compare, visit);
            if (!more) return std::unexpected(more.error());
            if (!*more) return false;
        }
        return true;
    }

private:
    bool enter(std::uint64_t block);
    Result<NodePtr> read_node(std::uint64_t block);
    Result<NodePtr> read_child(const BTreeNode& parent, std::uint64_t j, std::size_t depth);

    common::ByteSource& source_;
    std::uint32_t block_size_;
    std::uint32_t key_size_;
    std::uint32_t val_size_;
    std::optional<omap::ObjectMap> omap_;
    SearchCache* cache_;
    // Most searches enter a handful of nodes (one per level): a short list in place is searched faster
    // than a hash set is built, and costs no allocation. A scan over many leaves moves to the set.
    static constexpr std::size_t kShortList = 32;
    std::array<std::uint64_t, kShortList> entered_{};
    std::size_t entered_count_ = 0;
    std::unordered_set<std::uint64_t> entered_many_;
};

// btree_lookup with the order inlined.
template <class Compare>
Result<std::optional<std::vector<std::uint8_t>>> lookup(common::ByteSource& source, std::uint64_t root_block,
                                                        std::uint32_t block_size, std::uint32_t key_size,
                                                        std::uint32_t val_size, const Compare& compare,
                                                        std::optional<omap::ObjectMap> omap, SearchCache* cache) {
    Search search(source, block_size, key_size, val_size, omap, cache);
    auto root = search.begin(root_block);
    if (!root) return std::unexpected(root.error());
    return search.lookup(std::move(*root), compare);
}

// btree_visit with the order and the visitor inlined; `visit(key, value)` returns Result<bool>.
template <class Compare, class Visit>
Result<void> visit(common::ByteSource& source, std::uint64_t root_block, std::uint32_t block_size,
                   std::uint32_t key_size, std::uint32_t val_size, const Compare& compare,
                   std::optional<omap::ObjectMap> omap, Visit&& visit, SearchCache* cache) {
    Search search(source, block_size, key_size, val_size, omap, cache);
    auto root = search.begin(root_block);
    if (!root) return std::unexpected(root.error());
    auto done = search.scan(**root, 0, compare, visit);
    if (!done) return std::unexpected(done.error());
    return {};
}

// Object-map keys by object id alone (compare_omap_key), as a plain function object.
struct OmapKeyOrder {
    std::uint64_t oid;
    Ordering operator()(common::Bytes key) const {
        if (key.size() < 16) return Ordering::Less;
        return compare_numbers<std::uint64_t>(common::le64(key, 0), oid);
    }
};

// Filesystem-tree keys by (object id, record type) (compare_fs_key), as a plain function object.
struct FsKeyOrder {
    std::uint64_t oid;
    std::uint8_t record_type;
    Ordering operator()(common::Bytes key) const { return compare_fs_header(key, oid, record_type); }
};

}  // namespace apfs::btree::detail
