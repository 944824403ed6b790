#include <fmt/format.h>

#include "apfs/btree.hpp"
#include "cursor.hpp"

namespace apfs::btree {

namespace {

constexpr std::size_t kFixedTocEntry = 4;     // kvoff_t
constexpr std::size_t kVariableTocEntry = 8;  // kvloc_t

Result<Region> read_region(Cursor& c) {
    Region r;
    APFS_TRY_INTO(r.off, c.u16());
    APFS_TRY_INTO(r.len, c.u16());
    return r;
}

}  // namespace

Result<BTreeNode> BTreeNode::parse(common::Bytes bytes) {
    return parse(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<BTreeNode> BTreeNode::parse(std::vector<std::uint8_t>&& bytes) {
    BTreeNode node;
    APFS_TRY_INTO(node.header, object::ObjectHeader::parse(bytes));
    if (bytes.size() < kNodeHeaderEnd) return std::unexpected(ApfsError::invalid_btree("btree node header too short"));
    Cursor c(bytes, object::kObjectHeaderSize);
    APFS_TRY_INTO(node.flags, c.u16());
    APFS_TRY_INTO(node.level, c.u16());
    APFS_TRY_INTO(node.nkeys, c.u32());
    APFS_TRY_INTO(node.table_space, read_region(c));
    APFS_TRY_INTO(node.free_space, read_region(c));
    APFS_TRY_INTO(node.key_free_list, read_region(c));
    APFS_TRY_INTO(node.val_free_list, read_region(c));

    const std::uint64_t length = bytes.size();
    node.val_area_end = length;
    if (node.is_root()) {
        // At least 56 bytes are present, so the last 40 always lie inside the buffer.
        Cursor info(bytes, bytes.size() - kTreeInfoSize);
        BTreeInfo i;
        APFS_TRY_INTO(i.flags, info.u32());
        APFS_TRY_INTO(i.node_size, info.u32());
        APFS_TRY_INTO(i.key_size, info.u32());
        APFS_TRY_INTO(i.val_size, info.u32());
        APFS_TRY_INTO(i.longest_key, info.u32());
        APFS_TRY_INTO(i.longest_val, info.u32());
        APFS_TRY_INTO(i.key_count, info.u64());
        APFS_TRY_INTO(i.node_count, info.u64());
        node.info = i;
        node.val_area_end = length - kTreeInfoSize;
    }

    // The table of contents runs for nkeys entries, bounded by the node's end only (not by the table
    // space length). Checking that it fits before reserving keeps a hostile nkeys from allocating.
    const std::uint64_t toc_start = kNodeHeaderEnd + std::uint64_t{node.table_space.off};
    const std::uint64_t entry_size = node.is_fixed() ? kFixedTocEntry : kVariableTocEntry;
    if (node.nkeys != 0 && (toc_start > length || std::uint64_t{node.nkeys} * entry_size > length - toc_start))
        return std::unexpected(ApfsError::io(common::short_read()));
    // The check above put every entry inside the node, so they are read without a cursor's checks: this
    // runs for every node a search reads.
    node.toc.resize(node.nkeys);
    const std::uint8_t* at = bytes.data() + static_cast<std::size_t>(std::min(toc_start, length));
    for (TocEntry& e : node.toc) {
        const common::Bytes entry(at, static_cast<std::size_t>(entry_size));
        if (node.is_fixed()) {
            e.key_off = common::le16(entry, 0);
            e.val_off = common::le16(entry, 2);
        } else {
            e.key_off = common::le16(entry, 0);
            e.key_len = common::le16(entry, 2);
            e.val_off = common::le16(entry, 4);
            e.val_len = common::le16(entry, 6);
        }
        at += entry_size;
    }
    node.key_area_start = toc_start + node.table_space.len;
    node.data = std::move(bytes);
    return node;
}

Result<common::Bytes> BTreeNode::key(std::uint64_t i, std::uint32_t key_size) const {
    const TocEntry& e = toc.at(static_cast<std::size_t>(i));
    const std::uint64_t start = key_area_start + e.key_off;
    const std::uint64_t len = is_fixed() ? key_size : e.key_len;
    if (start > data.size() || len > data.size() - start)
        return std::unexpected(ApfsError::invalid_btree(
            fmt::format("key out of bounds: start={}, len={}, block_size={}", start, len, data.size())));
    return common::Bytes(data).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
}

Result<common::Bytes> BTreeNode::value(std::uint64_t i, std::uint32_t val_size) const {
    const TocEntry& e = toc.at(static_cast<std::size_t>(i));
    const std::uint64_t len = !is_leaf() ? kChildOidSize : (is_fixed() ? val_size : e.val_len);
    // Value offsets count back from the end of the value area; one reaching before its start shows start 0.
    const bool before_area = e.val_off > val_area_end;
    const std::uint64_t start = before_area ? 0 : val_area_end - e.val_off;
    if (before_area || start > data.size() || len > data.size() - start || start < key_area_start)
        return std::unexpected(ApfsError::invalid_btree(fmt::format(
            "value out of bounds: start={}, len={}, val_area_end={}, block_size={}", start, len, val_area_end,
            data.size())));
    return common::Bytes(data).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
}

Result<std::uint64_t> BTreeNode::child_oid(std::uint64_t i) const {
    auto v = value(i, kChildOidSize);
    if (!v) return std::unexpected(v.error());
    if (v->size() < kChildOidSize) return std::unexpected(ApfsError::invalid_btree("child oid too short"));
    return common::le64(*v, 0);
}

}  // namespace apfs::btree
