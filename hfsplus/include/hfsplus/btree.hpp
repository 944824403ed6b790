#pragma once
// The B-tree files of an HFS+ volume (TN1150 "B-Trees"): the catalog file and the extents-overflow file
// are arrays of fixed-size nodes; node 0 is the header node, index nodes lead down to a level of leaves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_source.hpp"
#include "common/endian.hpp"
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
    std::vector<std::uint8_t> data;      // exactly node_size bytes
    std::vector<std::uint16_t> offsets;  // num_records + 1 record starts, record 0 first
    NodeDescriptor descriptor;

    // Record `index` as a view into `data`, after checking its two offsets.
    Result<common::Bytes> record_data(std::size_t index) const;
};

// The runs of a fork up to its first empty descriptor.
std::vector<ExtentDescriptor> inline_extents(const ForkData& fork);

// Reads out.size() bytes from byte `offset` of the file, crossing run boundaries as needed.
Result<void> read_fork_bytes(common::ByteSource& source, std::span<const ExtentDescriptor> extents,
                             std::uint32_t block_size, std::uint64_t offset, std::span<std::uint8_t> out);

// Reads the header record of node 0 and checks the node size.
Result<BTreeHeader> read_btree_header(common::ByteSource& source, const ForkData& fork,
                                      std::vector<ExtentDescriptor> extents, std::uint32_t block_size);

Result<BTreeNode> read_node(common::ByteSource& source, const BTreeHeader& header, std::uint32_t node_number);

// The child node number that follows an index record's key.
Result<std::uint32_t> extract_index_child(common::Bytes record);

// The index nodes read during one operation, kept for that operation only: every component of a path is
// a descent from the root, and consecutive descents share the root and most index nodes below it.
// Holds at most kMaxKept nodes; later ones are read each time.
class NodeCache {
public:
    static constexpr std::size_t kMaxKept = 64;
    const BTreeNode* find(std::uint32_t number) const;
    // The node kept, or nullptr when the cache is full (the caller keeps its own copy then).
    const BTreeNode* keep(BTreeNode&& node);

private:
    std::vector<std::unique_ptr<BTreeNode>> nodes_;
};

// How one record's key stands relative to the key sought.
using Comparator = std::function<Ordering(common::Bytes record)>;

struct FoundRecord {
    BTreeNode leaf;
    std::size_t index = 0;
};

// Exact-match search: the leaf record that compares Equal, or none.
Result<std::optional<FoundRecord>> search_btree(common::ByteSource& source, const BTreeHeader& header,
                                                const Comparator& compare, NodeCache* cache = nullptr);

// The leaf where records not less than the key sought begin (the child of the last index record that is
// not Greater, or of record 0 when all are), for scans that walk on along the leaf chain. None for an
// empty tree or an index node without records.
Result<std::optional<BTreeNode>> find_first_leaf(common::ByteSource& source, const BTreeHeader& header,
                                                 const Comparator& compare, NodeCache* cache = nullptr);

}  // namespace hfsplus::btree
