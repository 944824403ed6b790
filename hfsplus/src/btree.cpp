#include "hfsplus/btree.hpp"

#include <fmt/format.h>

#include "common/checked.hpp"

namespace hfsplus::btree {

using common::be16;
using common::be32;

namespace {

bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

HfsPlusError capacity_error(std::uint64_t offset) {
    return HfsPlusError::invalid_btree(fmt::format("fork offset {} exceeds extent capacity", offset));
}

enum class Descent { Search, Listing };

// Both descents stop after kMaxTreeDepth levels and insist that each child sits exactly one level below its
// parent: TN1150 numbers leaves 1 and each index level one more, so a child pointer that loops back up the
// tree (or sideways into a node of the same level) is caught at the first step, whatever the keys say.
Result<std::optional<BTreeNode>> descend(common::ByteSource& source, const BTreeHeader& header,
                                         const Comparator& compare, Descent mode, NodeCache* cache) {
    if (header.root_node == 0) return std::optional<BTreeNode>{};
    // The node in hand is either one of the cache's index nodes or `owned`.
    std::optional<BTreeNode> owned;
    auto fetch = [&](std::uint32_t number) -> Result<const BTreeNode*> {
        if (cache)
            if (const BTreeNode* hit = cache->find(number)) return hit;
        auto read = read_node(source, header, number);
        if (!read) return std::unexpected(read.error());
        if (cache && read->descriptor.kind == kIndexNode)
            if (const BTreeNode* kept = cache->keep(std::move(*read))) return kept;
        owned = std::move(*read);
        return &*owned;
    };
    auto root = fetch(header.root_node);
    if (!root) return std::unexpected(root.error());
    const BTreeNode* node = *root;
    for (unsigned level = 1;; ++level) {
        const std::uint8_t kind = node->descriptor.kind;
        if (kind == kLeafNode) {
            if (owned && node == &*owned) return std::optional<BTreeNode>(std::move(*owned));
            return std::optional<BTreeNode>(*node);
        }
        if (kind != kIndexNode)
            return std::unexpected(HfsPlusError::invalid_btree(
                mode == Descent::Search ? fmt::format("unexpected node kind {} during search", unsigned{kind})
                                        : fmt::format("unexpected node kind {} during leaf search", unsigned{kind})));
        const std::size_t count = node->descriptor.num_records;
        if (count == 0) return std::optional<BTreeNode>{};

        auto first = node->record_data(0);
        if (!first) return std::unexpected(first.error());
        if (compare(*first) == Ordering::Greater && mode == Descent::Search) return std::optional<BTreeNode>{};
        auto child = extract_index_child(*first);
        if (!child) return std::unexpected(child.error());
        for (std::size_t i = 1; i < count; ++i) {
            auto record = node->record_data(i);
            if (!record) return std::unexpected(record.error());
            if (compare(*record) == Ordering::Greater) break;
            child = extract_index_child(*record);
            if (!child) return std::unexpected(child.error());
        }

        if (level >= kMaxTreeDepth)
            return std::unexpected(HfsPlusError::invalid_btree(fmt::format("tree deeper than {} levels", kMaxTreeDepth)));
        // Taken before the fetch, which may reuse `owned`.
        const unsigned parent_height = node->descriptor.height;
        const std::uint32_t parent_number = node->number;
        auto next = fetch(*child);
        if (!next) return std::unexpected(next.error());
        if (parent_height == 0 || (*next)->descriptor.height != parent_height - 1)
            return std::unexpected(HfsPlusError::invalid_btree(
                fmt::format("index node {} at height {} points to node {} at height {}", parent_number,
                            parent_height, (*next)->number, unsigned{(*next)->descriptor.height})));
        node = *next;
    }
}

}  // namespace

const BTreeNode* NodeCache::find(std::uint32_t number) const {
    for (const auto& node : nodes_)
        if (node->number == number) return node.get();
    return nullptr;
}

const BTreeNode* NodeCache::keep(BTreeNode&& node) {
    if (nodes_.size() >= kMaxKept) return nullptr;
    nodes_.push_back(std::make_unique<BTreeNode>(std::move(node)));
    return nodes_.back().get();
}

NodeDescriptor parse_node_descriptor(common::Bytes b) {
    NodeDescriptor d;
    d.f_link = be32(b, 0);
    d.b_link = be32(b, 4);
    d.kind = b[8];
    d.height = b[9];
    d.num_records = be16(b, 10);
    d.reserved = be16(b, 12);
    return d;
}

std::vector<ExtentDescriptor> inline_extents(const ForkData& fork) {
    std::vector<ExtentDescriptor> out;
    for (const auto& e : fork.extents) {
        if (e.block_count == 0) break;
        out.push_back(e);
    }
    return out;
}

Result<void> read_fork_bytes(common::ByteSource& source, std::span<const ExtentDescriptor> extents,
                             std::uint32_t block_size, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::uint64_t skip = offset;  // bytes of the file before the piece still to read
    std::size_t done = 0;
    for (const auto& e : extents) {
        if (done == out.size()) break;
        if (e.block_count == 0) break;
        const std::uint64_t length = std::uint64_t{e.block_count} * block_size;
        if (skip >= length) {
            skip -= length;
            continue;
        }
        const std::uint64_t position = std::uint64_t{e.start_block} * block_size + skip;
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - skip, out.size() - done));
        if (auto r = source.read_exact_at(position, out.subspan(done, piece)); !r)
            return std::unexpected(HfsPlusError::io(r.error()));
        done += piece;
        skip = 0;
    }
    if (done < out.size()) return std::unexpected(capacity_error(offset));
    return {};
}

Result<BTreeHeader> read_btree_header(common::ByteSource& source, const ForkData& fork,
                                      std::vector<ExtentDescriptor> extents, std::uint32_t block_size) {
    std::uint8_t bytes[kHeaderReadSize];
    if (auto r = read_fork_bytes(source, extents, block_size, 0, bytes); !r) return std::unexpected(r.error());
    const common::Bytes b(bytes);
    const NodeDescriptor d = parse_node_descriptor(b);
    if (d.kind != kHeaderNode)
        return std::unexpected(
            HfsPlusError::invalid_btree(fmt::format("expected header node, got kind {}", unsigned{d.kind})));
    BTreeHeader h;
    h.fork = fork;
    h.extents = std::move(extents);
    h.block_size = block_size;
    h.tree_depth = be16(b, 14);
    h.root_node = be32(b, 16);
    h.leaf_records = be32(b, 20);
    h.first_leaf_node = be32(b, 24);
    h.last_leaf_node = be32(b, 28);
    h.node_size = be16(b, 32);
    h.max_key_length = be16(b, 34);
    h.total_nodes = be32(b, 36);
    h.free_nodes = be32(b, 40);
    h.key_compare_type = b[51];
    if (h.node_size < kMinNodeSize || h.node_size > kMaxNodeSize || !is_power_of_two(h.node_size))
        return std::unexpected(HfsPlusError::invalid_btree(fmt::format("invalid node size: {}", h.node_size)));
    return h;
}

Result<BTreeNode> read_node(common::ByteSource& source, const BTreeHeader& header, std::uint32_t node_number) {
    if (node_number >= header.total_nodes)
        return std::unexpected(HfsPlusError::invalid_btree(
            fmt::format("node {} is outside the tree's {} nodes", node_number, header.total_nodes)));
    BTreeNode node;
    node.number = node_number;
    node.data.resize(header.node_size);
    const std::uint64_t offset = std::uint64_t{node_number} * header.node_size;
    if (auto r = read_fork_bytes(source, header.extents, header.block_size, offset, node.data); !r)
        return std::unexpected(r.error());
    const common::Bytes b(node.data);
    node.descriptor = parse_node_descriptor(b);
    const std::size_t entries = std::size_t{node.descriptor.num_records} + 1;
    if (2 * entries > b.size()) return std::unexpected(HfsPlusError::invalid_btree("offset table out of bounds"));
    node.offsets.resize(entries);
    for (std::size_t k = 0; k < entries; ++k) node.offsets[k] = be16(b, b.size() - 2 * (k + 1));
    return node;
}

Result<common::Bytes> BTreeNode::record_data(std::size_t index) const {
    if (index >= descriptor.num_records)
        return std::unexpected(HfsPlusError::invalid_btree(
            fmt::format("record index {} >= num_records {}", index, descriptor.num_records)));
    const std::size_t start = offsets[index];
    const std::size_t end = offsets[index + 1];
    if (start > end || end > data.size())
        return std::unexpected(HfsPlusError::invalid_btree(
            fmt::format("invalid record offsets: start={}, end={}, len={}", start, end, data.size())));
    return common::Bytes(data).subspan(start, end - start);
}

Result<std::uint32_t> extract_index_child(common::Bytes record) {
    if (record.size() < 2) return std::unexpected(HfsPlusError::invalid_btree("index record too short"));
    const std::size_t key_length = be16(record, 0);
    if (record.size() < key_length + 6)
        return std::unexpected(HfsPlusError::invalid_btree(fmt::format(
            "index record too short for child pointer: key_len={}, record_len={}", key_length, record.size())));
    return be32(record, key_length + 2);
}

Result<std::optional<FoundRecord>> search_btree(common::ByteSource& source, const BTreeHeader& header,
                                                const Comparator& compare, NodeCache* cache) {
    auto leaf = descend(source, header, compare, Descent::Search, cache);
    if (!leaf) return std::unexpected(leaf.error());
    if (!*leaf) return std::optional<FoundRecord>{};
    for (std::size_t i = 0; i < (*leaf)->descriptor.num_records; ++i) {
        auto record = (*leaf)->record_data(i);
        if (!record) return std::unexpected(record.error());
        switch (compare(*record)) {
            case Ordering::Less: continue;
            case Ordering::Equal: return std::optional<FoundRecord>(FoundRecord{std::move(**leaf), i});
            case Ordering::Greater: return std::optional<FoundRecord>{};
        }
    }
    return std::optional<FoundRecord>{};
}

Result<std::optional<BTreeNode>> find_first_leaf(common::ByteSource& source, const BTreeHeader& header,
                                                 const Comparator& compare, NodeCache* cache) {
    return descend(source, header, compare, Descent::Listing, cache);
}

}  // namespace hfsplus::btree
