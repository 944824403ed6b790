/*
 * Reads HFS+ B-tree files through their fork's extents. read_fork_bytes maps a byte range of the
 * fork onto its allocation-block runs, read_btree_header decodes and checks node 0, and
 * read_node_into loads one node by number into a reusable buffer. NodeCache holds nodes for one
 * operation: a fixed array of slots, then heap-allocated overflow up to kMaxKept, plus one held
 * leaf that a later call can take back and a pool of spare buffers so node reads can reuse their
 * allocations. The detail functions build the invalid-B-tree errors for descent failures.
 */
#include "hfsplus/btree.hpp"

#include <fmt/format.h>

#include "common/checked.hpp"

namespace hfsplus::btree {

using common::be16;
using common::be32;

namespace {

// Zero is excluded explicitly because 0 & (0 - 1) is also 0.
bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

HfsPlusError capacity_error(std::uint64_t offset) {
    return HfsPlusError::invalid_btree(fmt::format("fork offset {} exceeds extent capacity", offset));
}

}  // namespace

namespace detail {

HfsPlusError unexpected_kind(std::uint8_t kind, Descent mode) {
    return HfsPlusError::invalid_btree(mode == Descent::Search
                                           ? fmt::format("unexpected node kind {} during search", unsigned{kind})
                                           : fmt::format("unexpected node kind {} during leaf search", unsigned{kind}));
}

HfsPlusError too_deep() {
    return HfsPlusError::invalid_btree(fmt::format("tree deeper than {} levels", kMaxTreeDepth));
}

HfsPlusError wrong_height(std::uint32_t parent, unsigned parent_height, const NodeDescriptor& child,
                          std::uint32_t child_number) {
    return HfsPlusError::invalid_btree(fmt::format("index node {} at height {} points to node {} at height {}", parent,
                                                   parent_height, child_number, unsigned{child.height}));
}

HfsPlusError short_index_record(std::size_t key_length, std::size_t record_length) {
    if (record_length < 2) return HfsPlusError::invalid_btree("index record too short");
    return HfsPlusError::invalid_btree(
        fmt::format("index record too short for child pointer: key_len={}, record_len={}", key_length, record_length));
}

}  // namespace detail

// Scans the used slots of the array first, then the overflow nodes, and returns nullptr when no
// node has that number.
const BTreeNode* NodeCache::find(std::uint32_t number) const {
    for (std::size_t i = 0; i < first_used_; ++i)
        if (first_[i].number == number) return &first_[i];
    for (const auto& node : more_)
        if (node->number == number) return node.get();
    return nullptr;
}

// Array slots fill in order. Overflow nodes are each boxed in a unique_ptr, so growing more_ never
// moves a node whose pointer was already returned. Numbers are not checked for duplicates. Once
// kMaxKept nodes are held it returns nullptr without taking the node.
const BTreeNode* NodeCache::keep(BTreeNode&& node) {
    if (first_used_ < first_.size()) {
        first_[first_used_] = std::move(node);
        return &first_[first_used_++];
    }
    if (first_used_ + more_.size() >= kMaxKept) return nullptr;
    more_.push_back(std::make_unique<BTreeNode>(std::move(node)));
    return more_.back().get();
}

// Hands over the held leaf only when its number matches, and the cache is then left without one.
// Any other number leaves the held leaf in place.
std::optional<BTreeNode> NodeCache::take_leaf(std::uint32_t number) {
    if (!leaf_ || leaf_->number != number) return std::nullopt;
    std::optional<BTreeNode> out = std::move(leaf_);
    leaf_.reset();
    return out;
}

// A leaf that was already held goes to the spare pool instead of being destroyed.
void NodeCache::keep_leaf(BTreeNode&& node) {
    if (leaf_) recycle(std::move(*leaf_));
    leaf_ = std::move(node);
}

// With no spares this returns an empty node, and the next read's resize allocates its buffer.
BTreeNode NodeCache::spare() {
    if (spares_.empty()) return BTreeNode{};
    BTreeNode node = std::move(spares_.back());
    spares_.pop_back();
    return node;
}

// Only nodes with an allocated buffer are worth pooling. Past kMaxSpares, or with no capacity, the
// node is simply destroyed.
void NodeCache::recycle(BTreeNode&& node) {
    if (spares_.size() < kMaxSpares && node.data.capacity() != 0) spares_.push_back(std::move(node));
}

// b must hold the 14 descriptor bytes at the start of a node.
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

// Stops at the first unused descriptor, so runs after a gap are dropped. For example, counts 3, 0,
// 5 give one run.
std::vector<ExtentDescriptor> inline_extents(const ForkData& fork) {
    std::vector<ExtentDescriptor> out;
    for (const auto& e : fork.extents) {
        if (e.block_count == 0) break;
        out.push_back(e);
    }
    return out;
}

// Walks the runs in fork order, subtracting whole runs from skip until the offset falls inside
// one. Example: with a block size of 4096 and runs {10, 2} and {50, 1}, reading 1000 bytes at
// offset 9000 skips the first run (8192 bytes, leaving skip 808). It then reads at 50*4096+808 a
// piece of min(4096-808, 1000) = 1000 bytes.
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
    // Runs exhausted before out is full give a capacity error naming the requested offset. An
    // empty out succeeds without reading anything.
    if (done < out.size()) return std::unexpected(capacity_error(offset));
    return {};
}

Result<BTreeHeader> read_btree_header(common::ByteSource& source, const ForkData& fork,
                                      std::vector<ExtentDescriptor> extents, std::uint32_t block_size) {
    // The header record follows the 14-byte node descriptor, so its fields are read at offsets 14
    // through 51 of fork offset 0.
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
    // Node positions are node_number * node_size within the fork, so the size must be a power of
    // two within the bounds.
    if (h.node_size < kMinNodeSize || h.node_size > kMaxNodeSize || !is_power_of_two(h.node_size))
        return std::unexpected(HfsPlusError::invalid_btree(fmt::format("invalid node size: {}", h.node_size)));
    return h;
}

Result<void> read_node_into(common::ByteSource& source, const BTreeHeader& header, std::uint32_t node_number,
                            BTreeNode& node) {
    if (node_number >= header.total_nodes)
        return std::unexpected(HfsPlusError::invalid_btree(
            fmt::format("node {} is outside the tree's {} nodes", node_number, header.total_nodes)));
    node.number = node_number;
    // resize keeps a recycled buffer's capacity, so only a first read or a larger node allocates.
    node.data.resize(header.node_size);
    const std::uint64_t offset = std::uint64_t{node_number} * header.node_size;
    if (auto r = read_fork_bytes(source, header.extents, header.block_size, offset, node.data); !r)
        return std::unexpected(r.error());
    const common::Bytes b(node.data);
    node.descriptor = parse_node_descriptor(b);
    // The offset table has num_records + 1 two-byte entries. This check only ensures the table
    // fits in the node; on any failure the node is left with its number and data changed, half
    // read.
    const std::size_t entries = std::size_t{node.descriptor.num_records} + 1;
    if (2 * entries > b.size()) return std::unexpected(HfsPlusError::invalid_btree("offset table out of bounds"));
    return {};
}

Result<BTreeNode> read_node(common::ByteSource& source, const BTreeHeader& header, std::uint32_t node_number) {
    BTreeNode node;
    if (auto r = read_node_into(source, header, node_number, node); !r) return std::unexpected(r.error());
    return node;
}

// Reports either an index past the record count or the offsets that failed, with the node length.
HfsPlusError BTreeNode::record_error(std::size_t index) const {
    if (index >= descriptor.num_records)
        return HfsPlusError::invalid_btree(
            fmt::format("record index {} >= num_records {}", index, descriptor.num_records));
    return HfsPlusError::invalid_btree(
        fmt::format("invalid record offsets: start={}, end={}, len={}", offset(index), offset(index + 1), data.size()));
}

}  // namespace hfsplus::btree
