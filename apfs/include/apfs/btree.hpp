#pragma once
// APFS B-trees (btree_node_phys_t): the node format, and the exact-match lookup and range scan that every
// structure above the superblocks is searched with. A tree is physical (child ids are block numbers: the
// object maps) or virtual (child ids are object ids translated through an object map: the filesystem tree).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apfs/error.hpp"
#include "apfs/object.hpp"
#include "apfs/omap.hpp"
#include "apfs/records.hpp"
#include "common/byte_source.hpp"
#include "common/uninitialized_bytes.hpp"

namespace apfs::btree {

inline constexpr std::uint16_t kFlagRoot = 0x0001;     // BTNODE_ROOT: the tree info sits at the node's end
inline constexpr std::uint16_t kFlagLeaf = 0x0002;     // BTNODE_LEAF
inline constexpr std::uint16_t kFlagFixedKv = 0x0004;  // BTNODE_FIXED_KV_SIZE: 4-byte table entries
inline constexpr std::size_t kNodeHeaderEnd = 56;      // the node data begins here
inline constexpr std::size_t kTreeInfoSize = 40;       // btree_info_t
inline constexpr std::uint32_t kChildOidSize = 8;      // an index node's value: the child's id
inline constexpr std::size_t kFixedTocEntry = 4;       // kvoff_t
inline constexpr std::size_t kVariableTocEntry = 8;    // kvloc_t
// Deeper than any tree a container of 2^64 blocks could hold with the smallest useful fan-out; a search
// that goes further is following links that never reach a leaf.
inline constexpr std::size_t kMaxTreeDepth = 64;

struct Region {
    std::uint16_t off = 0;
    std::uint16_t len = 0;
};

struct TocEntry {
    std::uint16_t key_off = 0;
    std::uint16_t key_len = 0;  // 0 in a fixed-size node
    std::uint16_t val_off = 0;
    std::uint16_t val_len = 0;  // 0 in a fixed-size node
};

struct BTreeInfo {
    std::uint32_t flags = 0;
    std::uint32_t node_size = 0;
    std::uint32_t key_size = 0;
    std::uint32_t val_size = 0;
    std::uint32_t longest_key = 0;
    std::uint32_t longest_val = 0;
    std::uint64_t key_count = 0;
    std::uint64_t node_count = 0;
};

// Node buffers are filled by a read at once, so they are never zeroed first.
using NodeBytes = common::UninitializedBytes;

struct BTreeNode {
    object::ObjectHeader header;
    std::uint16_t flags = 0;
    std::uint16_t level = 0;  // kept, never trusted: the leaf flag alone says what a node holds
    std::uint32_t nkeys = 0;
    Region table_space;
    Region free_space;
    Region key_free_list;
    Region val_free_list;
    NodeBytes data;               // the whole node as read
    std::uint64_t toc_start = 0;  // the table of contents: nkeys entries, checked by parse to lie in `data`
    std::uint64_t key_area_start = 0;
    std::uint64_t val_area_end = 0;
    std::optional<BTreeInfo> info;  // present when the root flag is set

    bool is_root() const { return (flags & kFlagRoot) != 0; }
    bool is_leaf() const { return (flags & kFlagLeaf) != 0; }
    bool is_fixed() const { return (flags & kFlagFixedKv) != 0; }

    static Result<BTreeNode> parse(common::Bytes bytes);
    static Result<BTreeNode> parse(NodeBytes&& bytes);

    // Entry `i` of the table of contents, read where it lies (kvoff_t in a fixed-size node, whose
    // lengths are 0 here, kvloc_t otherwise); `i` must be below nkeys.
    [[gnu::always_inline]] TocEntry toc(std::uint64_t i) const {
        if (is_fixed()) {
            const std::uint8_t* p = data.data() + toc_start + i * kFixedTocEntry;
            return {le16_at(p), 0, le16_at(p + 2), 0};
        }
        const std::uint8_t* p = data.data() + toc_start + i * kVariableTocEntry;
        return {le16_at(p), le16_at(p + 2), le16_at(p + 4), le16_at(p + 6)};
    }

    // Views into `data`; `i` must be below nkeys. The sizes are the tree's fixed key and value sizes,
    // used only in fixed-size nodes.
    Result<common::Bytes> key(std::uint64_t i, std::uint32_t key_size) const {
        if (auto k = key_inside(i, key_size)) return *k;
        const TocEntry e = toc(i);
        return std::unexpected(key_error(key_area_start + e.key_off, is_fixed() ? key_size : e.key_len));
    }
    Result<common::Bytes> value(std::uint64_t i, std::uint32_t val_size) const {
        if (auto v = value_inside(i, val_size)) return *v;
        return std::unexpected(value_error(i, val_size));
    }
    // The key or value as key() and value() give it, or none where they fail; a search runs these for
    // every entry it passes, and builds the error only when one fails.
    [[gnu::always_inline]] std::optional<common::Bytes> key_inside(std::uint64_t i, std::uint32_t key_size) const {
        const TocEntry e = toc(i);
        const std::uint64_t start = key_area_start + e.key_off;
        const std::uint64_t len = is_fixed() ? key_size : e.key_len;
        if (start > data.size() || len > data.size() - start) return std::nullopt;
        return common::Bytes(data.data() + start, static_cast<std::size_t>(len));
    }
    [[gnu::always_inline]] std::optional<common::Bytes> value_inside(std::uint64_t i, std::uint32_t val_size) const {
        const TocEntry e = toc(i);
        const std::uint64_t len = !is_leaf() ? kChildOidSize : (is_fixed() ? val_size : e.val_len);
        // Value offsets count back from the end of the value area; one reaching before its start fails.
        if (e.val_off > val_area_end) return std::nullopt;
        const std::uint64_t start = val_area_end - e.val_off;
        if (start > data.size() || len > data.size() - start || start < key_area_start) return std::nullopt;
        return common::Bytes(data.data() + start, static_cast<std::size_t>(len));
    }
    Result<std::uint64_t> child_oid(std::uint64_t i) const {
        auto v = value(i, kChildOidSize);
        if (!v) return std::unexpected(v.error());
        return common::le64(*v, 0);  // an index value is always kChildOidSize bytes
    }

private:
    static std::uint16_t le16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
    ApfsError key_error(std::uint64_t start, std::uint64_t len) const;
    ApfsError value_error(std::uint64_t i, std::uint32_t val_size) const;
};

// How one key orders against the target a comparison is bound to.
enum class Ordering { Less, Equal, Greater };
using KeyCompare = std::function<Ordering(common::Bytes)>;

template <class T>
constexpr Ordering compare_numbers(T a, T b) {
    return a < b ? Ordering::Less : (a > b ? Ordering::Greater : Ordering::Equal);
}

// A filesystem-tree key's 8-byte header (j_key_t: object id, record type in the top 4 bits) against
// (oid, record_type); a key too short for it is less. Inline: it runs for every key a search passes.
[[gnu::always_inline]] inline Ordering compare_fs_header(common::Bytes key, std::uint64_t oid,
                                                         std::uint8_t record_type) {
    if (key.size() < 8) return Ordering::Less;
    const std::uint64_t header = common::le64(key, 0);
    if (auto o = compare_numbers<std::uint64_t>(header & catalog::kObjIdMask, oid); o != Ordering::Equal) return o;
    return compare_numbers<std::uint64_t>(header >> 60, record_type);
}

// Object-map keys (omap_key_t): ordered by object id alone, so every entry of one id compares equal
// whatever its transaction id; a key shorter than 16 bytes is less.
KeyCompare compare_omap_key(std::uint64_t oid);
// Filesystem-tree keys: ordered by (object id, record type) from the 8-byte key header; names, hashes and
// offsets after it are not compared. A key shorter than 8 bytes is less.
KeyCompare compare_fs_key(std::uint64_t oid, std::uint8_t record_type);

using KeyValue = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

// Called with each equal entry, as views into its node (valid only during the call); true goes on with
// the next entry, false ends the search there.
using EntryVisitor = std::function<Result<bool>(common::Bytes key, common::Bytes value)>;

// Nodes and object-map translations kept for the length of one caller's operation (one walk, one read),
// never between operations: a listing looks up every entry's inode from the root, and without it each
// of those descents reads and parses the same index nodes and translates the same child ids again. It
// holds only what parsed or translated without error, and stays within a fixed number of bytes, emptied
// whenever it would grow past them.
class SearchCache {
public:
    std::shared_ptr<const BTreeNode> node(std::uint64_t block) const;
    void keep_node(std::uint64_t block, std::shared_ptr<const BTreeNode> node);
    std::optional<std::uint64_t> translation(std::uint64_t oid) const;
    void keep_translation(std::uint64_t oid, std::uint64_t block);

private:
    static constexpr std::size_t kNodeBytes = 8u << 20;
    static constexpr std::size_t kTranslations = 1u << 18;
    // One read keeps a dozen nodes and translations (the descents of its path, its extents); a walk keeps
    // thousands. The first few are kept in short lists in place, searched without hashing and kept
    // without allocating; the rest in hash maps.
    static constexpr std::size_t kShortList = 32;
    std::array<std::pair<std::uint64_t, std::shared_ptr<const BTreeNode>>, kShortList> few_nodes_;
    std::size_t few_node_count_ = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<const BTreeNode>> nodes_;
    std::size_t node_bytes_ = 0;
    std::array<std::pair<std::uint64_t, std::uint64_t>, kShortList> few_translations_;
    std::size_t few_translation_count_ = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> translations_;
};

// The value of the first equal entry of the one leaf the descent reaches, or none. `omap` is the object
// map that translates child ids (virtual trees), or none (physical trees).
Result<std::optional<std::vector<std::uint8_t>>> btree_lookup(common::ByteSource& source, std::uint64_t root_block,
                                                              std::uint32_t block_size, std::uint32_t key_size,
                                                              std::uint32_t val_size, const KeyCompare& compare,
                                                              std::optional<omap::ObjectMap> omap,
                                                              SearchCache* cache = nullptr);

// Every equal entry, in tree order: the leaves from the first that can hold one up to the first greater key.
Result<std::vector<KeyValue>> btree_scan(common::ByteSource& source, std::uint64_t root_block, std::uint32_t block_size,
                                         std::uint32_t key_size, std::uint32_t val_size, const KeyCompare& compare,
                                         std::optional<omap::ObjectMap> omap, SearchCache* cache = nullptr);

// The entries btree_scan would return, in the same order and with the same errors, handed to `visit` in
// place instead of copied; `visit` may end the scan early, and its error ends it with that error.
Result<void> btree_visit(common::ByteSource& source, std::uint64_t root_block, std::uint32_t block_size,
                         std::uint32_t key_size, std::uint32_t val_size, const KeyCompare& compare,
                         std::optional<omap::ObjectMap> omap, const EntryVisitor& visit, SearchCache* cache = nullptr);

}  // namespace apfs::btree
