#include <fmt/format.h>

#include "apfs/btree.hpp"
#include "cursor.hpp"

namespace apfs::btree {

namespace {

Result<Region> read_region(Cursor& c) {
    Region r;
    APFS_TRY_INTO(r.off, c.u16());
    APFS_TRY_INTO(r.len, c.u16());
    return r;
}

}  // namespace

Result<BTreeNode> BTreeNode::parse(common::Bytes bytes) { return parse(NodeBytes(bytes.begin(), bytes.end())); }

Result<BTreeNode> BTreeNode::parse(NodeBytes&& bytes) {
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
    // space length). Checking it here lets toc() read any entry below nkeys without a check of its own.
    const std::uint64_t toc_start = kNodeHeaderEnd + std::uint64_t{node.table_space.off};
    const std::uint64_t entry_size = node.is_fixed() ? kFixedTocEntry : kVariableTocEntry;
    if (node.nkeys != 0 && (toc_start > length || std::uint64_t{node.nkeys} * entry_size > length - toc_start))
        return std::unexpected(ApfsError::io(common::short_read()));
    // The check above put every entry inside the node, so toc() reads them without a cursor's checks:
    // they are read for every entry a search passes.
    node.toc_start = std::min(toc_start, length);
    node.key_area_start = toc_start + node.table_space.len;
    node.data = std::move(bytes);
    return node;
}

ApfsError BTreeNode::key_error(std::uint64_t start, std::uint64_t len) const {
    return ApfsError::invalid_btree(
        fmt::format("key out of bounds: start={}, len={}, block_size={}", start, len, data.size()));
}

ApfsError BTreeNode::value_error(std::uint64_t i, std::uint32_t val_size) const {
    const TocEntry e = toc(i);
    const std::uint64_t len = !is_leaf() ? kChildOidSize : (is_fixed() ? val_size : e.val_len);
    // An offset reaching before the start of the value area shows start 0.
    const std::uint64_t start = e.val_off > val_area_end ? 0 : val_area_end - e.val_off;
    return ApfsError::invalid_btree(fmt::format("value out of bounds: start={}, len={}, val_area_end={}, block_size={}",
                                                start, len, val_area_end, data.size()));
}

}  // namespace apfs::btree
