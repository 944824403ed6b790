// Record decoding: the volume header, catalog keys and records, B-tree nodes and fork offsets.

#include <gtest/gtest.h>

#include "hfsplus/btree.hpp"
#include "hfsplus/catalog.hpp"
#include "hfsplus/volume_header.hpp"
#include "synthetic_image.hpp"

namespace {

using namespace hfsplus;
using hfstest::Bytes;

std::string message_of(const HfsPlusError& e) { return e.message(); }

// Lays out a zeroed 1536-byte image whose 512-byte volume header begins at byte 1024. Only three
// fields are written, big-endian: the signature at header bytes 0–1, the version at 2–3 and the
// block size at 40–43. Every other header field stays zero.
Bytes header_bytes(std::uint16_t signature, std::uint16_t version, std::uint32_t block_size) {
    Bytes b(1024 + 512, 0);
    b[1024] = static_cast<std::uint8_t>(signature >> 8);
    b[1025] = static_cast<std::uint8_t>(signature);
    b[1026] = static_cast<std::uint8_t>(version >> 8);
    b[1027] = static_cast<std::uint8_t>(version);
    // Most significant byte first: 4096 (0x00001000) becomes 00 00 10 00 at bytes 1064–1067.
    for (int i = 0; i < 4; ++i) b[1024 + 40 + i] = static_cast<std::uint8_t>(block_size >> (24 - 8 * i));
    return b;
}

// Each case is one image paired with either the exact error text or the expected HFSX flag. As
// listed, block sizes 0, 3, 256 and 4097 are rejected while 512, 4096 and 0x80000000 are accepted.
// Versions 4 and 5 pass, 6 does not, and signature 0x4858 sets is_hfsx.
TEST(VolumeHeaderParse, signature_version_and_block_size_checks) {
    struct Case {
        Bytes image;
        const char* error;  // nullptr: parses
        bool hfsx;
    };
    // 1025 bytes end one byte into the signature, so parsing fails on the short read before any
    // signature check.
    Bytes short_source = header_bytes(0x482B, 4, 4096);
    short_source.resize(1025);
    // 1496 bytes keep the signature, version and block size readable but end 472 bytes into the
    // header, so a valid-looking header still fails as a short read.
    Bytes cut_in_fork = header_bytes(0x482B, 4, 4096);
    cut_in_fork.resize(1024 + 432 + 40);
    const Case cases[] = {
        {short_source, "I/O error: failed to fill whole buffer", false},
        {Bytes(1536, 0), "invalid HFS+ signature: 0x0000 (expected 0x482B or 0x4858)", false},
        {header_bytes(0x4244, 4, 4096), "invalid HFS+ signature: 0x4244 (expected 0x482B or 0x4858)", false},
        {header_bytes(0x482B, 6, 4096), "unsupported version: 6", false},
        {cut_in_fork, "I/O error: failed to fill whole buffer", false},
        {header_bytes(0x482B, 4, 0), "corrupted data: invalid block size: 0", false},
        {header_bytes(0x482B, 4, 3), "corrupted data: invalid block size: 3", false},
        {header_bytes(0x482B, 4, 256), "corrupted data: invalid block size: 256", false},
        {header_bytes(0x482B, 4, 4097), "corrupted data: invalid block size: 4097", false},
        {header_bytes(0x4858, 5, 4096), nullptr, true},
        {header_bytes(0x482B, 5, 512), nullptr, false},
        {header_bytes(0x4858, 4, 0x80000000u), nullptr, true},
    };
    // Error cases compare the whole message text, not just the failure; success cases check only
    // the HFSX flag.
    for (const auto& c : cases) {
        common::MemorySource source(c.image);
        auto h = VolumeHeader::parse(source);
        if (c.error) {
            ASSERT_FALSE(h) << c.error;
            EXPECT_EQ(message_of(h.error()), c.error);
        } else {
            ASSERT_TRUE(h) << h.error().message();
            EXPECT_EQ(h->is_hfsx, c.hfsx);
        }
    }
}

// The key lambda writes the key length at bytes 0–1, parent id 7 in bytes 2–5 and the name length
// at 6–7, zero-padded to `total` bytes.
TEST(CatalogKeyParse, lengths_and_data_offset) {
    auto key = [](std::uint16_t key_length, std::uint16_t name_length, std::size_t total) {
        Bytes b(total, 0);
        b[0] = static_cast<std::uint8_t>(key_length >> 8);
        b[1] = static_cast<std::uint8_t>(key_length);
        b[5] = 7;  // parent id 7
        b[6] = static_cast<std::uint8_t>(name_length >> 8);
        b[7] = static_cast<std::uint8_t>(name_length);
        return b;
    };
    // Five to seven bytes cannot hold the length, parent id and name length fields, which together
    // end at byte 8.
    for (std::size_t n : {5u, 6u, 7u}) {
        auto r = catalog::parse_catalog_key(Bytes(n, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid B-tree: catalog key too short");
    }
    auto empty = catalog::parse_catalog_key(key(6, 0, 8));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->key.parent_id, 7u);
    EXPECT_TRUE(empty->key.name.empty());
    EXPECT_EQ(empty->data_offset, 8u);
    // Name length 3 means 6 name bytes after the 8-byte prefix, ending at byte 14, past the 12
    // bytes supplied.
    auto beyond = catalog::parse_catalog_key(key(10, 3, 12));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(),
              "invalid B-tree: catalog key name extends beyond data: name_end=14, data_len=12");
    // These cases show the data offset as 2 plus the key length, rounded up to even: 6 gives 8, 7
    // gives 10 and 0x0204 gives 0x0206. The last parses even though the offset points past the
    // 8-byte buffer.
    EXPECT_EQ(catalog::parse_catalog_key(key(7, 0, 8))->data_offset, 10u);
    EXPECT_EQ(catalog::parse_catalog_key(key(0x0204, 0, 8))->data_offset, 0x0206u);
}

TEST(CatalogRecordParse, types_and_minimum_lengths) {
    auto record = [](std::uint16_t type, std::size_t size) {
        Bytes b(size, 0);
        b[0] = static_cast<std::uint8_t>(type >> 8);
        if (size > 1) b[1] = static_cast<std::uint8_t>(type);
        return b;
    };
    // The type is big-endian in bytes 0–1, so 0x0100 is not read as type 1. One byte short of each
    // minimum (84 for folders, 248 for files, and a 9-byte thread) fails as a short read, while
    // the exact minimums below parse.
    const std::pair<Bytes, const char*> failing[] = {
        {Bytes(1, 0), "invalid B-tree: catalog record too short"},
        {record(5, 2), "invalid B-tree: unknown catalog record type: 0x0005"},
        {record(0x0100, 2), "invalid B-tree: unknown catalog record type: 0x0100"},
        {record(1, 83), "I/O error: failed to fill whole buffer"},
        {record(2, 247), "I/O error: failed to fill whole buffer"},
        {record(3, 9), "I/O error: failed to fill whole buffer"},
    };
    for (const auto& [bytes, text] : failing) {
        auto r = catalog::parse_catalog_record(bytes);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), text);
    }
    EXPECT_TRUE(std::holds_alternative<catalog::CatalogFolder>(*catalog::parse_catalog_record(record(1, 84))));
    EXPECT_TRUE(std::holds_alternative<catalog::CatalogFile>(*catalog::parse_catalog_record(record(2, 248))));
    // A thread whose name is 2 units long needs 14 bytes.
    Bytes thread = hfstest::thread_data(false, 9, hfstest::units("ab"));
    ASSERT_EQ(thread.size(), 14u);
    auto parsed = catalog::parse_catalog_record(thread);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<catalog::CatalogThread>(*parsed).name, "ab");
    EXPECT_FALSE(std::get<catalog::CatalogThread>(*parsed).folder_thread);
    // Dropping one byte cuts the last name unit in half, and the record is rejected rather than
    // read with a shorter name.
    thread.pop_back();
    EXPECT_FALSE(catalog::parse_catalog_record(thread));

    // File records carry the hard-link marks and the compression flag.
    hfstest::FileSpec link{.id = 40,
                           .owner_flags = 0x20,
                           .file_type = catalog::kHardLinkFileType,
                           .creator = catalog::kHardLinkCreator,
                           .special = 77};
    // The middle {0, 0} descriptor keeps its slot: extents[2] is still the {9, 2} run. Record
    // parsing therefore neither compacts nor stops at an empty descriptor.
    link.data = {1234, {{5, 1}, {0, 0}, {9, 2}}};
    auto file = std::get<catalog::CatalogFile>(*catalog::parse_catalog_record(hfstest::file_data(link)));
    EXPECT_TRUE(file.is_hard_link());
    EXPECT_TRUE(file.is_compressed());
    EXPECT_EQ(file.bsd.special, 77u);
    EXPECT_EQ(file.data_fork.logical_size, 1234u);
    EXPECT_EQ(file.data_fork.extents[2].start_block, 9u);
}

// encode_node packs these five records from byte 14, giving offsets 14, 24, 44, 49 and 56, with
// free space from 59. The header maps the four 512-byte nodes onto volume blocks 0–3.
TEST(BTreeNodeParse, record_offsets_and_index_children) {
    hfstest::Node node;
    node.records = {Bytes(10, 1), Bytes(20, 2), Bytes(5, 3), Bytes(7, 4), Bytes(3, 5)};
    Bytes raw = hfstest::encode_node(node, 512);
    btree::BTreeHeader header;
    header.node_size = 512;
    header.block_size = 512;
    header.total_nodes = 4;
    header.extents = {{0, 4}};
    common::MemorySource source(raw);
    auto parsed = btree::read_node(source, header, 0);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->record_data(1)->size(), 20u);
    EXPECT_EQ(parsed->record_data(5).error().message(), "invalid B-tree: record index 5 >= num_records 5");
    // Valid node numbers are 0 to total_nodes − 1, so node 4 is refused.
    EXPECT_EQ(btree::read_node(source, header, 4).error().message(),
              "invalid B-tree: node 4 is outside the tree's 4 nodes");

    // Offsets 100 and 90: a record that ends before it starts. An end of exactly node size is accepted.
    Bytes bad = raw;
    // Bytes 510–511 hold record 0's offset, 508–509 record 1's, and 506–507 record 2's (0x0200 =
    // 512). Each record ends where the next one's offset points.
    bad[512 - 2] = 0, bad[512 - 1] = 100;
    bad[512 - 4] = 0, bad[512 - 3] = 90;
    bad[512 - 6] = 0x02, bad[512 - 5] = 0x00;
    common::MemorySource bad_source(bad);
    auto bad_node = btree::read_node(bad_source, header, 0);
    // read_node still succeeds here; the bad offsets are reported only when that record is
    // requested.
    ASSERT_TRUE(bad_node);
    EXPECT_EQ(bad_node->record_data(0).error().message(),
              "invalid B-tree: invalid record offsets: start=100, end=90, len=512");
    EXPECT_EQ(bad_node->record_data(1)->size(), 512u - 90u);

    // More records than the offset table can hold.
    Bytes crowded = raw;
    // Bytes 10–11 are the record count. 256 two-byte offsets alone would fill all 512 bytes of the
    // node, so read_node rejects it.
    crowded[10] = 0x01, crowded[11] = 0x00;
    common::MemorySource crowded_source(crowded);
    EXPECT_EQ(btree::read_node(crowded_source, header, 0).error().message(),
              "invalid B-tree: offset table out of bounds");

    EXPECT_EQ(btree::extract_index_child(Bytes(1, 0)).error().message(), "invalid B-tree: index record too short");
    Bytes index(10, 0);
    // Byte 1 is the key length 6, so the child pointer occupies bytes 8–11 and the record needs 12
    // bytes.
    index[1] = 6;
    EXPECT_EQ(btree::extract_index_child(index).error().message(),
              "invalid B-tree: index record too short for child pointer: key_len=6, record_len=10");
    index.resize(12);
    index[11] = 42;
    // Bytes 8–11 are 00 00 00 2A, read big-endian as 42.
    EXPECT_EQ(*btree::extract_index_child(index), 42u);
}

TEST(ForkOffsets, runs_map_fork_bytes_to_volume_bytes) {
    // Every volume byte tells where it stands, so a one-byte read shows the position it came from.
    Bytes positions(16 * 512);
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::uint8_t>(i % 251);
    common::MemorySource fingerprinted(positions);
    const auto byte_at = [&](std::span<const ExtentDescriptor> runs, std::uint32_t block_size, std::uint64_t offset) {
        std::uint8_t out[1];
        auto r = btree::read_fork_bytes(fingerprinted, runs, block_size, offset, out);
        return r ? hfsplus::Result<std::uint8_t>(out[0]) : std::unexpected(r.error());
    };
    const std::vector<ExtentDescriptor> runs{{1, 2}, {5, 3}, {0, 0}, {12, 1}};
    // Fork offset 1023 is the last byte of the first run (blocks 1–2), which is volume byte 512 +
    // 1023. Offset 1024 is the first byte of the second run, block 5, which is volume byte 2560.
    EXPECT_EQ(*byte_at(runs, 512, 1023), (1u * 512 + 1023) % 251);
    EXPECT_EQ(*byte_at(runs, 512, 1024), (5u * 512) % 251);
    // Past the five blocks: the empty descriptor ends the runs, the one after it is never used.
    EXPECT_EQ(byte_at(runs, 512, 2560).error().message(), "invalid B-tree: fork offset 2560 exceeds extent capacity");
    // Block numbers times a 2 GiB block size do not wrap into the volume: the read lands far past its end.
    const std::vector<ExtentDescriptor> far{{0xFFFFFFFF, 1}};
    // (2^32 − 1) · 2^31 = 2^63 − 2^31 fits in 64 bits; rfind(…, 0) == 0 checks that the message
    // starts with "I/O error".
    EXPECT_EQ(byte_at(far, 0x80000000u, 5).error().message().rfind("I/O error", 0), 0u);

    // A node that straddles two runs is read from both.
    Bytes volume(16 * 512, 0);
    for (std::size_t i = 0; i < 512; ++i) volume[3 * 512 + i] = 0xAA, volume[9 * 512 + i] = 0xBB;
    common::MemorySource source(volume);
    const std::vector<ExtentDescriptor> split{{3, 1}, {9, 1}};
    std::vector<std::uint8_t> node(1024);
    // Fork bytes 0–511 come from block 3 and bytes 512–1023 from block 9, so a single call must
    // cross from one run into the next.
    ASSERT_TRUE(btree::read_fork_bytes(source, split, 512, 0, node));
    EXPECT_EQ(node[511], 0xAA);
    EXPECT_EQ(node[512], 0xBB);
}

}  // namespace
