// B-tree nodes and the two searches over them: node buffers written byte by byte, and small physical and
// virtual trees laid out with the test image builder.

#include <gtest/gtest.h>

#include "apfs/btree.hpp"
#include "apfs/omap.hpp"
#include "image_builder.hpp"

namespace {

using namespace apfstest;
using apfs::btree::BTreeNode;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// A bare node: flags, level, nkeys and table space; the caller fills in the table.
Bytes raw_node(std::size_t length, std::uint16_t flags, std::uint32_t nkeys, std::uint16_t toc_off = 0,
               std::uint16_t toc_len = 0, std::uint16_t level = 0) {
    Bytes b(length, 0);
    put16(b, 32, flags);
    put16(b, 34, level);
    put32(b, 36, nkeys);
    put16(b, 40, toc_off);
    put16(b, 42, toc_len);
    return b;
}

TEST(BTreeNode, header_lengths) {
    EXPECT_EQ(BTreeNode::parse(Bytes(31, 0)).error().message(), "corrupted data: object header too short: 31 bytes");
    EXPECT_EQ(BTreeNode::parse(Bytes(55, 0)).error().message(), "invalid B-tree: btree node header too short");
    auto empty = BTreeNode::parse(Bytes(56, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->nkeys, 0u);
    EXPECT_EQ(empty->key_area_start, 56u);
    EXPECT_EQ(empty->val_area_end, 56u);
}

TEST(BTreeNode, table_of_contents_is_bounded_by_the_node_only) {
    // Two 8-byte entries end at byte 72; the table space length (0 here) does not bound them.
    EXPECT_TRUE(BTreeNode::parse(raw_node(72, 2, 2)));
    auto over = BTreeNode::parse(raw_node(71, 2, 2));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "I/O error: failed to fill whole buffer");
    // A count no node can hold fails the same way, before anything is reserved for it.
    EXPECT_EQ(BTreeNode::parse(raw_node(4096, 2, 0xFFFFFFFF)).error().message(),
              "I/O error: failed to fill whole buffer");
    // A table that starts past the node's end is refused once it has entries to read.
    EXPECT_TRUE(BTreeNode::parse(raw_node(100, 2, 0, 0xFFFF)));
    EXPECT_FALSE(BTreeNode::parse(raw_node(100, 2, 1, 0xFFFF)));
    // A root's table may run into its tree info.
    EXPECT_TRUE(BTreeNode::parse(raw_node(96, 3, 5)));
}

TEST(BTreeNode, areas_of_root_and_plain_nodes) {
    Bytes root = raw_node(4096, 3, 0, 4, 12);
    put32(root, 4096 - 32, 16);
    put32(root, 4096 - 28, 24);
    auto r = BTreeNode::parse(root);
    ASSERT_TRUE(r && r->info);
    EXPECT_EQ(r->val_area_end, 4096u - 40);
    EXPECT_EQ(r->key_area_start, 56u + 4 + 12);
    EXPECT_EQ(r->info->key_size, 16u);
    EXPECT_EQ(r->info->val_size, 24u);
    auto plain = BTreeNode::parse(raw_node(4096, 2, 0));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->info);
    EXPECT_EQ(plain->val_area_end, 4096u);
    // The level says index, the flag says leaf: the flag wins.
    auto odd = BTreeNode::parse(raw_node(4096, 2, 0, 0, 0, 3));
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->is_leaf());
}

TEST(BTreeNode, key_and_value_bounds) {
    // One variable-size leaf entry: table at 56 (8 bytes), key area from 64.
    Bytes b = raw_node(200, 2, 1, 0, 8);
    auto with = [&](std::uint16_t koff, std::uint16_t klen, std::uint16_t voff, std::uint16_t vlen) {
        Bytes n = b;
        put16(n, 56, koff);
        put16(n, 58, klen);
        put16(n, 60, voff);
        put16(n, 62, vlen);
        return *BTreeNode::parse(n);
    };
    EXPECT_EQ(with(130, 6, 0, 0).key(0, 0)->size(), 6u);  // ends exactly at byte 200
    EXPECT_EQ(with(130, 7, 0, 0).key(0, 0).error().message(),
              "invalid B-tree: key out of bounds: start=194, len=7, block_size=200");
    const BTreeNode at_start = with(0, 0, 136, 4);  // the value starts exactly at key_area_start
    EXPECT_EQ(at_start.value(0, 0)->data(), at_start.data.data() + 64);
    EXPECT_EQ(with(0, 0, 137, 4).value(0, 0).error().message(),
              "invalid B-tree: value out of bounds: start=63, len=4, val_area_end=200, block_size=200");
    EXPECT_FALSE(with(0, 0, 201, 4).value(0, 0));
    EXPECT_EQ(with(0, 0, 10, 11).value(0, 0).error().message(),
              "invalid B-tree: value out of bounds: start=190, len=11, val_area_end=200, block_size=200");

    // Fixed-size leaf: lengths come from the caller; index node: always 8 bytes.
    Bytes fixed = raw_node(200, 2 | 4, 1, 0, 4);
    put16(fixed, 56, 0);
    put16(fixed, 58, 16);
    auto f = BTreeNode::parse(fixed);
    EXPECT_EQ(f->key(0, 16)->size(), 16u);
    EXPECT_EQ(f->value(0, 16)->size(), 16u);
    Bytes index = raw_node(200, 0, 1, 0, 8);
    put16(index, 58, 3);
    put16(index, 60, 8);
    put16(index, 62, 99);
    auto i = BTreeNode::parse(index);
    EXPECT_EQ(i->value(0, 0)->size(), 8u);
    EXPECT_EQ(i->child_oid(0).value(), 0u);
}

// A physical tree whose keys are omap keys (oid, xid) and whose values are 16-byte omap values.
struct Tree {
    Image image;
    std::unique_ptr<common::MemorySource> source;
    void finish() { source = std::make_unique<common::MemorySource>(image.bytes); }
};

std::pair<Bytes, Bytes> leaf_entry(std::uint64_t oid, std::uint64_t xid, std::uint64_t paddr) {
    return {omap_key(oid, xid), omap_val(paddr)};
}
std::pair<Bytes, Bytes> index_entry(std::uint64_t oid, std::uint64_t xid, std::uint64_t child) {
    return {omap_key(oid, xid), le_bytes(child, 8)};
}

using apfs::btree::btree_lookup;
using apfs::btree::btree_scan;
using apfs::btree::compare_omap_key;

std::optional<std::uint64_t> found_paddr(Tree& t, std::uint64_t root, std::uint64_t oid) {
    auto v = btree_lookup(*t.source, root, kBlockSize, 16, 16, compare_omap_key(oid), std::nullopt);
    EXPECT_TRUE(v) << v.error().message();
    if (!v || !*v) return std::nullopt;
    return common::le64(**v, 8);
}

TEST(BTreeSearch, index_choice_is_the_last_child_not_greater) {
    Tree t;
    write_node(t.image, 1,
               {.flags = 1,
                .level = 1,
                .entries = {index_entry(10, 0, 2), index_entry(20, 0, 3), index_entry(30, 0, 4)},
                .info_key_size = 16,
                .info_val_size = 16});
    write_node(t.image, 2, {.flags = 2, .entries = {leaf_entry(10, 0, 110), leaf_entry(15, 0, 115)}});
    write_node(t.image, 3, {.flags = 2, .entries = {leaf_entry(20, 0, 120), leaf_entry(25, 0, 125)}});
    write_node(t.image, 4, {.flags = 2, .entries = {leaf_entry(30, 0, 130), leaf_entry(35, 0, 135)}});
    t.finish();
    EXPECT_EQ(found_paddr(t, 1, 20), 120u);
    EXPECT_EQ(found_paddr(t, 1, 25), 125u);
    EXPECT_EQ(found_paddr(t, 1, 35), 135u);
    EXPECT_EQ(found_paddr(t, 1, 10), 110u);
    EXPECT_EQ(found_paddr(t, 1, 5), std::nullopt);
    EXPECT_EQ(found_paddr(t, 1, 22), std::nullopt);

    auto all30 = btree_scan(*t.source, 1, kBlockSize, 16, 16, compare_omap_key(30), std::nullopt);
    ASSERT_TRUE(all30);
    ASSERT_EQ(all30->size(), 1u);
    EXPECT_EQ(common::le64(all30->front().second, 8), 130u);
}

TEST(BTreeSearch, a_greater_first_key_reads_no_child_for_a_lookup) {
    Tree t;
    // Children beyond the image: reading one would fail.
    write_node(t.image, 1,
               {.flags = 1,
                .level = 1,
                .entries = {index_entry(10, 0, 500), index_entry(20, 0, 501)},
                .info_key_size = 16,
                .info_val_size = 16});
    t.finish();
    auto none = btree_lookup(*t.source, 1, kBlockSize, 16, 16, compare_omap_key(5), std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A scan still descends to the leftmost leaf.
    auto scan = btree_scan(*t.source, 1, kBlockSize, 16, 16, compare_omap_key(5), std::nullopt);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().message(), "I/O error: failed to fill whole buffer");
}

TEST(BTreeSearch, equal_entries_over_two_leaves) {
    Tree t;
    write_node(t.image, 1,
               {.flags = 1,
                .level = 1,
                .entries = {index_entry(7, 1, 2), index_entry(7, 3, 3), index_entry(9, 0, 600)},
                .info_key_size = 16,
                .info_val_size = 16});
    write_node(t.image, 2,
               {.flags = 2 | 4, .entries = {leaf_entry(6, 0, 60), leaf_entry(7, 1, 71), leaf_entry(7, 2, 72)}});
    write_node(t.image, 3, {.flags = 2 | 4, .entries = {leaf_entry(7, 3, 73), leaf_entry(8, 0, 80)}});
    t.finish();
    // The lookup reaches the second leaf only; the scan collects all three and stops at 8, so the third
    // child (beyond the image) is never read.
    EXPECT_EQ(found_paddr(t, 1, 7), 73u);
    auto scan = btree_scan(*t.source, 1, kBlockSize, 16, 16, compare_omap_key(7), std::nullopt);
    ASSERT_TRUE(scan) << scan.error().message();
    ASSERT_EQ(scan->size(), 3u);
    EXPECT_EQ(common::le64((*scan)[0].second, 8), 71u);
    EXPECT_EQ(common::le64((*scan)[1].second, 8), 72u);
    EXPECT_EQ(common::le64((*scan)[2].second, 8), 73u);
    EXPECT_EQ(common::le64((*scan)[2].first, 8), 3u);  // keys are returned whole
}

TEST(BTreeSearch, a_scan_skips_children_that_end_before_the_target) {
    Tree t;
    // Children 0 and 3 lie beyond the image: the scan for 5 must read neither. Child 0 ends before the
    // next index key (3), which is less than 5; child 1 ends at key 5, so it might hold an equal entry.
    write_node(t.image, 1,
               {.flags = 1,
                .level = 1,
                .entries = {index_entry(1, 0, 900), index_entry(3, 0, 2), index_entry(5, 0, 3), index_entry(7, 0, 902)},
                .info_key_size = 16,
                .info_val_size = 16});
    write_node(t.image, 2, {.flags = 2 | 4, .entries = {leaf_entry(3, 0, 30), leaf_entry(5, 0, 51)}});
    write_node(t.image, 3, {.flags = 2 | 4, .entries = {leaf_entry(5, 1, 52), leaf_entry(6, 0, 60)}});
    t.finish();
    auto scan = btree_scan(*t.source, 1, kBlockSize, 16, 16, compare_omap_key(5), std::nullopt);
    ASSERT_TRUE(scan) << scan.error().message();
    ASSERT_EQ(scan->size(), 2u);
    EXPECT_EQ(common::le64((*scan)[0].second, 8), 51u);
    EXPECT_EQ(common::le64((*scan)[1].second, 8), 52u);
    // A scan for 1 has to read child 0.
    EXPECT_FALSE(btree_scan(*t.source, 1, kBlockSize, 16, 16, compare_omap_key(1), std::nullopt));
}

TEST(BTreeSearch, key_sizes_from_the_tree_info_or_the_caller) {
    Tree t;
    write_node(t.image, 1,
               {.flags = 1 | 2 | 4, .entries = {leaf_entry(4, 0, 44)}, .info_key_size = 16, .info_val_size = 16});
    write_node(t.image, 2, {.flags = 1 | 2 | 4, .entries = {leaf_entry(4, 0, 44)}});  // info sizes 0
    write_node(t.image, 3, {.flags = 2 | 4, .entries = {leaf_entry(4, 0, 44)}});      // no root flag
    t.finish();
    auto with = [&](std::uint64_t root, std::uint32_t ks, std::uint32_t vs) {
        return btree_lookup(*t.source, root, kBlockSize, ks, vs, compare_omap_key(4), std::nullopt);
    };
    EXPECT_EQ(with(1, 0, 0)->value().size(), 16u);
    EXPECT_EQ(with(2, 16, 16)->value().size(), 16u);
    EXPECT_EQ(with(3, 16, 16)->value().size(), 16u);
    // With the caller's 0 and no tree info, keys are empty: shorter than 16 bytes, so they compare less.
    EXPECT_FALSE(with(2, 0, 0).value());
    EXPECT_FALSE(with(3, 0, 0).value());
}

TEST(BTreeSearch, short_keys_compare_less_and_empty_nodes_find_nothing) {
    Tree t;
    write_node(t.image, 1, {.flags = 1 | 2, .entries = {{Bytes(15, 0), omap_val(1)}, leaf_entry(3, 0, 33)}});
    write_node(t.image, 2, {.flags = 1 | 2});
    write_node(t.image, 3, {.flags = 1});
    t.finish();
    EXPECT_EQ(found_paddr(t, 1, 3), 33u);
    for (std::uint64_t root : {2, 3}) {
        EXPECT_EQ(found_paddr(t, root, 3), std::nullopt);
        auto scan = btree_scan(*t.source, root, kBlockSize, 16, 16, compare_omap_key(3), std::nullopt);
        ASSERT_TRUE(scan);
        EXPECT_TRUE(scan->empty());
    }
}

TEST(BTreeSearch, virtual_children_go_through_the_object_map) {
    Tree t;
    write_omap(t.image, 1, 2, {{500, 1, 4}});
    write_node(t.image, 3,
               {.flags = 1,
                .level = 1,
                .entries = {index_entry(1, 0, 500), index_entry(5, 0, 501)},
                .info_key_size = 16,
                .info_val_size = 16});
    write_node(t.image, 4, {.flags = 2 | 4, .entries = {leaf_entry(1, 0, 11), leaf_entry(2, 0, 22)}});
    t.finish();
    auto omap_root = apfs::omap::read_omap_tree_root(*t.source, 1, kBlockSize);
    ASSERT_TRUE(omap_root);
    auto found =
        btree_lookup(*t.source, 3, kBlockSize, 0, 0, compare_omap_key(2), apfs::omap::ObjectMap{*omap_root, 1});
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(common::le64(**found, 8), 22u);
    auto missing =
        btree_lookup(*t.source, 3, kBlockSize, 0, 0, compare_omap_key(6), apfs::omap::ObjectMap{*omap_root, 1});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "corrupted data: OMAP lookup failed: OID 501 not found");
}

TEST(BTreeSearch, loops_shared_children_and_endless_depth_are_errors) {
    Tree t;
    // 1: an index node that names itself.
    write_node(t.image, 1,
               {.flags = 1, .level = 1, .entries = {index_entry(0, 0, 1)}, .info_key_size = 16, .info_val_size = 16});
    // 2: an index node whose two children are one leaf (3).
    write_node(t.image, 2,
               {.flags = 1,
                .level = 1,
                .entries = {index_entry(0, 0, 3), index_entry(5, 0, 3)},
                .info_key_size = 16,
                .info_val_size = 16});
    write_node(t.image, 3, {.flags = 2 | 4, .entries = {leaf_entry(0, 0, 1)}});
    // 10 to 79: a chain of distinct index nodes that never reaches a leaf.
    for (std::uint64_t n = 10; n < 80; ++n)
        write_node(t.image, n,
                   {.flags = static_cast<std::uint16_t>(n == 10 ? 1 : 0),
                    .level = 1,
                    .entries = {index_entry(0, 0, n + 1)},
                    .info_key_size = 16,
                    .info_val_size = 16});
    t.finish();
    auto self = btree_lookup(*t.source, 1, kBlockSize, 16, 16, compare_omap_key(0), std::nullopt);
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().message(), "invalid B-tree: node at block 1 is reached twice");
    auto self_scan = btree_scan(*t.source, 1, kBlockSize, 16, 16, compare_omap_key(0), std::nullopt);
    EXPECT_FALSE(self_scan);
    auto shared = btree_scan(*t.source, 2, kBlockSize, 16, 16, compare_omap_key(5), std::nullopt);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message(), "invalid B-tree: node at block 3 is reached twice");
    auto deep_lookup = btree_lookup(*t.source, 10, kBlockSize, 16, 16, compare_omap_key(0), std::nullopt);
    ASSERT_FALSE(deep_lookup);
    EXPECT_EQ(deep_lookup.error().message(), "invalid B-tree: tree deeper than 64 levels");
    auto deep_scan = btree_scan(*t.source, 10, kBlockSize, 16, 16, compare_omap_key(0), std::nullopt);
    ASSERT_FALSE(deep_scan);
    EXPECT_EQ(deep_scan.error().message(), "invalid B-tree: tree deeper than 64 levels");
}

TEST(SearchCache, keeps_what_it_is_given_first_until_its_budget_is_spent) {
    using apfs::btree::SearchCache;
    const BTreeNode leaf = *BTreeNode::parse(raw_node(4096, 2, 0));
    std::vector<std::shared_ptr<const BTreeNode>> nodes;
    SearchCache cache;
    // More than fit in place, so both where the first are kept and where the rest go are looked in.
    for (std::uint64_t block = 0; block < 100; ++block) {
        nodes.push_back(std::make_shared<const BTreeNode>(leaf));
        cache.keep_node(block * 7, nodes.back());
        cache.keep_translation(block * 7, block + 1000);
    }
    for (std::uint64_t block = 0; block < 100; ++block) {
        EXPECT_EQ(cache.node(block * 7), nodes[block]) << block;
        EXPECT_EQ(cache.translation(block * 7), block + 1000) << block;
        // A second offer of a kept block or id changes nothing.
        cache.keep_node(block * 7, std::make_shared<const BTreeNode>(leaf));
        cache.keep_translation(block * 7, 1);
        EXPECT_EQ(cache.node(block * 7), nodes[block]) << block;
        EXPECT_EQ(cache.translation(block * 7), block + 1000) << block;
    }
    EXPECT_EQ(cache.node(1), nullptr);
    EXPECT_EQ(cache.translation(1), std::nullopt);

    // 8 MiB of nodes: once the next would pass that, everything kept so far is let go.
    for (std::uint64_t block = 100; block < 3000; ++block) cache.keep_node(block * 7, nodes[0]);
    EXPECT_EQ(cache.node(0), nullptr);
    EXPECT_EQ(cache.node(99 * 7), nullptr);
    EXPECT_EQ(cache.node(2999 * 7), nodes[0]);
}

}  // namespace
