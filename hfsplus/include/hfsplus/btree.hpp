#pragma once
// The B-tree files of an HFS+ volume (TN1150 "B-Trees"): the catalog file and the extents-overflow file
// are arrays of fixed-size nodes; node 0 is the header node, index nodes lead down to a level of leaves.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/byte_source.hpp"
#include "common/endian.hpp"
#include "common/uninitialized_bytes.hpp"
#include "hfsplus/error.hpp"
#include "hfsplus/ordering.hpp"
#include "hfsplus/volume_header.hpp"

namespace hfsplus::btree {

inline constexpr std::uint8_t kIndexNode = 0x00;
inline constexpr std::uint8_t kHeaderNode = 0x01;
inline constexpr std::uint8_t kMapNode = 0x02;
inline constexpr std::uint8_t kLeafNode = 0xFF;

inline constexpr std::size_t kNodeDescriptorSize = 14;
inline constexpr std::size_t kHeaderReadSize = 512;
// TN1150: node sizes are powers of two from 512 to 32768 bytes. Anything else is a damaged header, and
// the bound keeps every node buffer small whatever the header says.
inline constexpr std::uint32_t kMinNodeSize = 512;
inline constexpr std::uint32_t kMaxNodeSize = 32768;
// The catalog of a full 2^32-block volume is far shallower than this (a tree of 32 levels with two records
// per node already holds 2^32 leaves), so a deeper descent can only come from a damaged or looping index.
inline constexpr unsigned kMaxTreeDepth = 32;

struct NodeDescriptor {
    std::uint32_t f_link = 0;
    std::uint32_t b_link = 0;
    std::uint8_t kind = 0;
    std::uint8_t height = 0;
    std::uint16_t num_records = 0;
    std::uint16_t reserved = 0;
};

NodeDescriptor parse_node_descriptor(common::Bytes bytes);  // needs 14 bytes

struct BTreeHeader {
    ForkData fork;
    // Every run of the tree file in file order: the eight inline runs, followed, for the catalog, by the
    // runs found in the extents-overflow file.
    std::vector<ExtentDescriptor> extents;
    std::uint32_t block_size = 0;
    std::uint16_t tree_depth = 0;
    std::uint32_t root_node = 0;
    std::uint32_t leaf_records = 0;
    std::uint32_t first_leaf_node = 0;
    std::uint32_t last_leaf_node = 0;
    std::uint16_t node_size = 0;
    std::uint16_t max_key_length = 0;
    std::uint32_t total_nodes = 0;
    std::uint32_t free_nodes = 0;
    std::uint8_t key_compare_type = 0;
};

struct BTreeNode {
    std::uint32_t number = 0;
    common::UninitializedBytes data;  // exactly node_size bytes, not zeroed before a read fills them
    NodeDescriptor descriptor;

    // Entry k of the record offset table (k = 0 ... num_records, which read_node has checked to fit):
    // the start of record k, the last entry the end of the last record. Read where the table lies, at
    // the node's end, entry 0 last.
    std::uint16_t offset(std::size_t k) const {
        const std::uint8_t* p = data.data() + data.size() - 2 * (k + 1);
        return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    }

    // Record `index` as a view into `data`, after checking its two offsets.
    Result<common::Bytes> record_data(std::size_t index) const {
        if (index < descriptor.num_records) {
            const std::size_t start = offset(index);
            const std::size_t end = offset(index + 1);
            if (start <= end && end <= data.size()) return common::Bytes(data.data() + start, end - start);
        }
        return std::unexpected(record_error(index));
    }
    // The error of record_data(index) when it fails.
    HfsPlusError record_error(std::size_t index) const;
};

// The runs of a fork up to its first empty descriptor.
std::vector<ExtentDescriptor> inline_extents(const ForkData& fork);

// Reads out.size() bytes from byte `offset` of a tree file, crossing run boundaries as needed.
Result<void> read_fork_bytes(common::ByteSource& source, std::span<const ExtentDescriptor> extents,
                             std::uint32_t block_size, std::uint64_t offset, std::span<std::uint8_t> out);

// Reads the header record of node 0 and checks the node size.
Result<BTreeHeader> read_btree_header(common::ByteSource& source, const ForkData& fork,
                                      std::vector<ExtentDescriptor> extents, std::uint32_t block_size);

Result<BTreeNode> read_node(common::ByteSource& source, const BTreeHeader& header, std::uint32_t node_number);
// The same read into `node`, whose buffers are reused: a lookup reads node after node of one size.
Result<void> read_node_into(common::ByteSource& source, const BTreeHeader& header, std::uint32_t node_number,
                            BTreeNode& node);

namespace detail {
HfsPlusError short_index_record(std::size_t key_length, std::size_t record_length);
}

// The child node number that follows an index record's key.
inline Result<std::uint32_t> extract_index_child(common::Bytes record) {
    const std::size_t key_length = record.size() < 2 ? 0 : common::be16(record, 0);
    if (record.size() < 2 || record.size() < key_length + 6)
        return std::unexpected(detail::short_index_record(key_length, record.size()));
    return common::be32(record, key_length + 2);
}

// The nodes read during one operation, kept for that operation only: every component of a path is a
// descent from the root, and consecutive descents share the root and most index nodes below it; the
// folders of a walk are listed one after another from leaves that the listing before often ended on.
// Holds at most kMaxKept index nodes (later ones are read each time), the leaf a listing ended on, and
// the buffers of nodes done with, for the next read.
class NodeCache {
public:
    static constexpr std::size_t kMaxKept = 64;
    const BTreeNode* find(std::uint32_t number) const;
    // The node kept, or nullptr when the cache is full (the caller keeps its own copy then).
    const BTreeNode* keep(BTreeNode&& node);
    // The leaf left by keep_leaf, handed over when it is node `number`.
    std::optional<BTreeNode> take_leaf(std::uint32_t number);
    void keep_leaf(BTreeNode&& node);
    // A node whose buffers a read may fill, and the return of one no longer needed.
    BTreeNode spare();
    void recycle(BTreeNode&& node);

private:
    static constexpr std::size_t kMaxSpares = 4;
    // The kept nodes stay where they are once handed out: the first few (a lookup rarely meets more)
    // inside the cache itself, the rest on the heap.
    std::array<BTreeNode, 8> first_;
    std::size_t first_used_ = 0;
    std::vector<std::unique_ptr<BTreeNode>> more_;
    std::optional<BTreeNode> leaf_;
    std::vector<BTreeNode> spares_;
};

// How one record's key stands relative to the key sought.
using Comparator = std::function<Ordering(common::Bytes record)>;

struct FoundRecord {
    BTreeNode leaf;
    std::size_t index = 0;
};

namespace detail {

enum class Descent { Search, Listing };
HfsPlusError unexpected_kind(std::uint8_t kind, Descent mode);
HfsPlusError too_deep();
HfsPlusError wrong_height(std::uint32_t parent, unsigned parent_height, const NodeDescriptor& child,
                          std::uint32_t child_number);

// How the scan of one index node ended: at the record whose child to follow, before every record (a
// search whose key sorts before record 0), or at the first record that record_data or
// extract_index_child refuses.
struct IndexScan {
    enum Outcome { Chosen, BeforeAll, BadOffsets, ShortRecord } outcome;
    std::size_t record;
};

// The records of an index node in order, each taken, compared and its child pointer checked as
// record_data and extract_index_child would, up to the first that is Greater: the child to follow is
// that of the last record before it. A loop over raw bytes, as it runs over every record before the key
// sought at every level of every lookup; the errors are made by the caller.
template <class Compare>
IndexScan scan_index(const BTreeNode& node, const Compare& compare, Descent mode) {
    const std::uint8_t* bytes = node.data.data();
    const std::size_t size = node.data.size();
    const std::size_t count = node.descriptor.num_records;
    // Entry k of the offset table is the big-endian u16 2(k + 1) bytes before the node's end; read_node
    // has checked that all count + 1 entries fit. Each record's end is the next one's start.
    const std::uint8_t* entry = bytes + size - 2;
    std::size_t start = std::size_t{entry[0]} << 8 | entry[1];
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < count; ++i) {
        entry -= 2;
        const std::size_t end = std::size_t{entry[0]} << 8 | entry[1];
        if (start > end || end > size) return {IndexScan::BadOffsets, i};
        const std::uint8_t* record = bytes + start;
        const std::size_t length = end - start;
        // A listing follows record 0 whatever its key; a search that sorts before it stops here.
        if ((i > 0 || mode == Descent::Search) && compare(common::Bytes(record, length)) == Ordering::Greater) {
            if (i == 0) return {IndexScan::BeforeAll, 0};
            break;
        }
        if (length < 2 || length < (std::size_t{record[0]} << 8 | record[1]) + 6) return {IndexScan::ShortRecord, i};
        chosen = i;
        start = end;
    }
    return {IndexScan::Chosen, chosen};
}

// Both descents stop after kMaxTreeDepth levels and insist that each child sits exactly one level below
// its parent: TN1150 numbers leaves 1 and each index level one more, so a child pointer that loops back up
// the tree (or sideways into a node of the same level) is caught at the first step, whatever the keys say.
// `Compare` is called as Ordering(common::Bytes record); a template, so that the comparisons of a scan
// (every record of every node on the way down) are not calls through a pointer.
template <class Compare>
Result<std::optional<BTreeNode>> descend(common::ByteSource& source, const BTreeHeader& header, const Compare& compare,
                                         Descent mode, NodeCache* cache) {
    if (header.root_node == 0) return std::optional<BTreeNode>{};
    // The node in hand is either one of the cache's index nodes or `owned`, which ends as the leaf.
    BTreeNode owned = cache ? cache->spare() : BTreeNode{};
    auto fetch = [&](std::uint32_t number) -> Result<const BTreeNode*> {
        if (cache) {
            if (const BTreeNode* hit = cache->find(number)) return hit;
            if (auto leaf = cache->take_leaf(number)) {
                cache->recycle(std::exchange(owned, std::move(*leaf)));
                return &owned;
            }
        }
        if (auto read = read_node_into(source, header, number, owned); !read) return std::unexpected(read.error());
        if (cache && owned.descriptor.kind == kIndexNode) {
            if (const BTreeNode* kept = cache->keep(std::move(owned))) {
                owned = cache->spare();
                return kept;
            }
        }
        return &owned;
    };
    auto give_back = [&] {
        if (cache) cache->recycle(std::move(owned));
    };
    auto root = fetch(header.root_node);
    if (!root) {
        give_back();
        return std::unexpected(root.error());
    }
    const BTreeNode* node = *root;
    for (unsigned level = 1;; ++level) {
        const std::uint8_t kind = node->descriptor.kind;
        // Only index nodes are kept, so a leaf is always `owned`.
        if (kind == kLeafNode) return std::optional<BTreeNode>(std::move(owned));
        auto fail = [&](HfsPlusError error) -> Result<std::optional<BTreeNode>> {
            give_back();
            return std::unexpected(std::move(error));
        };
        if (kind != kIndexNode) return fail(unexpected_kind(kind, mode));
        const std::size_t count = node->descriptor.num_records;
        if (count == 0) {
            give_back();
            return std::optional<BTreeNode>{};
        }

        const IndexScan scan = scan_index(*node, compare, mode);
        switch (scan.outcome) {
            case IndexScan::Chosen: break;
            case IndexScan::BeforeAll:  // the key sought lies before everything in this subtree
                give_back();
                return std::optional<BTreeNode>{};
            case IndexScan::BadOffsets: return fail(node->record_error(scan.record));
            case IndexScan::ShortRecord: return fail(extract_index_child(*node->record_data(scan.record)).error());
        }
        const std::uint32_t child = *extract_index_child(*node->record_data(scan.record));

        if (level >= kMaxTreeDepth) return fail(too_deep());
        // Taken before the fetch, which may reuse `owned`.
        const unsigned parent_height = node->descriptor.height;
        const std::uint32_t parent_number = node->number;
        auto next = fetch(child);
        if (!next) return fail(next.error());
        if (parent_height == 0 || (*next)->descriptor.height != parent_height - 1)
            return fail(wrong_height(parent_number, parent_height, (*next)->descriptor, (*next)->number));
        node = *next;
    }
}

}  // namespace detail

// Exact-match search: the leaf record that compares Equal, or none.
template <class Compare>
Result<std::optional<FoundRecord>> search_btree(common::ByteSource& source, const BTreeHeader& header,
                                                const Compare& compare, NodeCache* cache = nullptr) {
    auto leaf = detail::descend(source, header, compare, detail::Descent::Search, cache);
    if (!leaf) return std::unexpected(leaf.error());
    if (!*leaf) return std::optional<FoundRecord>{};
    BTreeNode& node = **leaf;
    // The leaf's records in order, as record_data takes them (each record's end is the next one's start).
    const std::uint8_t* bytes = node.data.data();
    const std::size_t size = node.data.size();
    const std::uint8_t* entry = bytes + size - 2;
    std::size_t start = std::size_t{entry[0]} << 8 | entry[1];
    for (std::size_t i = 0; i < node.descriptor.num_records; ++i) {
        entry -= 2;
        const std::size_t end = std::size_t{entry[0]} << 8 | entry[1];
        if (start > end || end > size) {
            HfsPlusError error = node.record_error(i);
            if (cache) cache->recycle(std::move(node));
            return std::unexpected(std::move(error));
        }
        const Ordering order = compare(common::Bytes(bytes + start, end - start));
        if (order == Ordering::Equal) return std::optional<FoundRecord>(FoundRecord{std::move(node), i});
        if (order == Ordering::Greater) break;  // past where the key would be
        start = end;
    }
    if (cache) cache->recycle(std::move(node));
    return std::optional<FoundRecord>{};
}

// The leaf where records not less than the key sought begin (the child of the last index record that is
// not Greater, or of record 0 when all are), for scans that walk on along the leaf chain. None for an
// empty tree or an index node without records.
template <class Compare>
Result<std::optional<BTreeNode>> find_first_leaf(common::ByteSource& source, const BTreeHeader& header,
                                                 const Compare& compare, NodeCache* cache = nullptr) {
    return detail::descend(source, header, compare, detail::Descent::Listing, cache);
}

}  // namespace hfsplus::btree
