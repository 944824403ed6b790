// Object-map translation: the lookup phase, the scan phase that picks the newest transaction, and the
// object-map object itself.

#include <gtest/gtest.h>

#include "apfs/omap.hpp"
#include "image_builder.hpp"

namespace {

using namespace apfstest;
using apfs::omap::omap_lookup;

std::pair<Bytes, Bytes> entry(std::uint64_t oid, std::uint64_t xid, std::uint64_t paddr, std::uint32_t flags = 0) {
    return {omap_key(oid, xid), omap_val(paddr, flags, 4096)};
}
std::pair<Bytes, Bytes> child(std::uint64_t oid, std::uint64_t xid, std::uint64_t block) {
    return {omap_key(oid, xid), le_bytes(block, 8)};
}

struct OmapCase {
    const char* what;
    std::vector<OmapEntry> entries;  // one fixed-size root leaf, in key order
    std::uint64_t map_xid;
    std::uint64_t oid;
    std::uint64_t paddr;          // expected, when `error` is empty
    const char* error = nullptr;  // expected message
};

TEST(Omap, the_mapping_current_at_the_maps_transaction) {
    constexpr std::uint32_t kDeleted = 1;
    const OmapCase cases[] = {
        {"one mapping", {{1026, 4, 107}, {1028, 3, 300}}, 10, 1026, 107},
        {"absent",
         {{1026, 4, 107}, {1028, 3, 300}},
         10,
         1027,
         0,
         "corrupted data: OMAP lookup failed: OID 1027 not found"},
        {"block 0", {{1026, 4, 0}}, 10, 1026, 0, "corrupted data: OMAP lookup: OID 1026 resolved to paddr 0"},
        {"flags other than deleted are not read", {{1031, 1, 9, 0xFFFFFFFE}}, 10, 1031, 9},
        // A snapshot keeps the older mapping; the checkpoint or volume being read decides which applies.
        {"the newest", {{6, 5, 65}, {6, 9, 91}}, 10, 6, 91},
        {"the newest not after the map's transaction", {{6, 5, 65}, {6, 9, 91}}, 7, 6, 65},
        {"exactly at the transaction", {{6, 5, 65}, {6, 9, 91}}, 9, 6, 91},
        {"only newer mappings",
         {{6, 5, 65}, {6, 9, 91}},
         4,
         6,
         0,
         "corrupted data: OMAP lookup failed: OID 6 not found"},
        {"a deleted placeholder is passed over", {{6, 5, 65}, {6, 9, 0, kDeleted}}, 10, 6, 65},
        {"only deleted", {{6, 9, 0, kDeleted}}, 10, 6, 0, "corrupted data: OMAP lookup failed: OID 6 not found"},
    };
    for (const auto& c : cases) {
        Image image;
        write_omap(image, 1, 2, c.entries);
        common::MemorySource source(image.bytes);
        auto root = apfs::omap::read_omap_tree_root(source, 1, kBlockSize);
        ASSERT_TRUE(root);
        EXPECT_EQ(*root, 2u);
        auto r = omap_lookup(source, {*root, c.map_xid}, kBlockSize, c.oid);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message(), c.error) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error().message();
            EXPECT_EQ(*r, c.paddr) << c.what;
        }
    }
}

TEST(Omap, short_values_and_mappings_spread_over_leaves) {
    Image image;
    // A variable-size leaf whose value for 1030 is 15 bytes long.
    write_node(image, 3, {.flags = 1 | 2, .entries = {{omap_key(1030, 1), Bytes(15, 0)}, entry(1031, 1, 9)}});
    // The index puts the entries of id 6 in leaves 4 and 5; a lookup by id alone would reach leaf 5 only.
    write_node(image, 6,
               {.flags = 1,
                .level = 1,
                .entries = {child(5, 0, 4), child(6, 9, 5), child(7, 0, 900)},
                .info_key_size = 16,
                .info_val_size = 16});
    write_node(image, 4, {.flags = 2 | 4, .entries = {entry(5, 0, 50), entry(6, 5, 65), entry(6, 7, 67)}});
    write_node(image, 5, {.flags = 2 | 4, .entries = {entry(6, 9, 91), entry(7, 0, 70)}});
    common::MemorySource source(image.bytes);
    EXPECT_EQ(omap_lookup(source, {3, 10}, kBlockSize, 1030).error().message(), "invalid B-tree: omap value too short");
    EXPECT_EQ(omap_lookup(source, {3, 10}, kBlockSize, 1031).value(), 9u);
    // Leaf 900 lies beyond the image: the scan stops at key 7 without reading it.
    EXPECT_EQ(omap_lookup(source, {6, 100}, kBlockSize, 6).value(), 91u);
    EXPECT_EQ(omap_lookup(source, {6, 8}, kBlockSize, 6).value(), 67u);
    EXPECT_EQ(omap_lookup(source, {6, 6}, kBlockSize, 6).value(), 65u);
}

TEST(Omap, object_map_block_needs_56_bytes) {
    Bytes bytes(56, 0);
    bytes[48] = 0x34;
    bytes[49] = 0x12;
    common::MemorySource source(bytes);
    EXPECT_EQ(apfs::omap::read_omap_tree_root(source, 0, 56).value(), 0x1234u);
    for (std::uint32_t size : {55u, 20u}) {
        auto short_block = apfs::omap::read_omap_tree_root(source, 0, size);
        ASSERT_FALSE(short_block);
        EXPECT_EQ(short_block.error().message(), "I/O error: failed to fill whole buffer");
    }
    EXPECT_EQ(apfs::omap::read_omap_tree_root(source, 1, 56).error().message(),
              "I/O error: failed to fill whole buffer");
}

}  // namespace
