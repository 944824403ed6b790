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

TEST(Omap, lookup_phase_translates_what_its_leaf_holds) {
    Image image;
    write_omap(image, 1, 2, {{1026, 4, 107}, {1028, 3, 0}});
    // A variable-size leaf whose value for 1030 is 15 bytes long.
    write_node(image, 3, {.flags = 1 | 2, .entries = {{omap_key(1030, 1), Bytes(15, 0)}, entry(1031, 1, 9, 0xFFFFFFFF)}});
    common::MemorySource source(image.bytes);
    auto root = apfs::omap::read_omap_tree_root(source, 1, kBlockSize);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, 2u);
    EXPECT_EQ(omap_lookup(source, 2, kBlockSize, 1026).value(), 107u);
    // paddr 0 found by the lookup is returned as it is.
    EXPECT_EQ(omap_lookup(source, 2, kBlockSize, 1028).value(), 0u);
    EXPECT_EQ(omap_lookup(source, 2, kBlockSize, 1027).error().message(),
              "corrupted data: OMAP lookup failed: OID 1027 not found");
    EXPECT_EQ(omap_lookup(source, 3, kBlockSize, 1030).error().message(), "invalid B-tree: omap value too short");
    // Flags and size are not interpreted.
    EXPECT_EQ(omap_lookup(source, 3, kBlockSize, 1031).value(), 9u);
}

TEST(Omap, scan_phase_keeps_the_newest_and_the_later_of_equals) {
    for (std::uint64_t last_paddr : {std::uint64_t{93}, std::uint64_t{0}}) {
        Image image;
        // The index's keys put the lookup into leaf 5, which lacks id 6; the entries sit in leaves 3 and 4.
        write_node(image, 2, {.flags = 1, .level = 1, .entries = {child(5, 0, 3), child(6, 0, 4), child(6, 1, 5)},
                              .info_key_size = 16, .info_val_size = 16});
        write_node(image, 3, {.flags = 2 | 4, .entries = {entry(5, 0, 50), entry(6, 5, 65)}});
        write_node(image, 4, {.flags = 2 | 4, .entries = {entry(6, 9, 91), entry(6, 9, last_paddr), entry(6, 2, 62)}});
        write_node(image, 5, {.flags = 2 | 4, .entries = {entry(7, 0, 70)}});
        common::MemorySource source(image.bytes);
        auto r = omap_lookup(source, 2, kBlockSize, 6);
        if (last_paddr != 0) {
            EXPECT_EQ(r.value(), 93u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "corrupted data: OMAP lookup: OID 6 resolved to paddr 0");
        }
    }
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
    EXPECT_EQ(apfs::omap::read_omap_tree_root(source, 1, 56).error().message(), "I/O error: failed to fill whole buffer");
}

}  // namespace
