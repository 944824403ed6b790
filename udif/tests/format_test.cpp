/*
 * Unit checks of the UDIF on-disk structures. Block runs and the mish block map must round-trip
 * and refuse bad input with exact error messages. The koly trailer must keep its fields at fixed
 * byte offsets, and the checksum helpers must pack, detect and verify CRC-32 values. Each test
 * builds a structure, serializes it with to_bytes, edits bytes in place and decodes it again, so
 * the asserted offsets and messages pin the wire format.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "udif/checksum.hpp"
#include "udif/format.hpp"

namespace {

using udif::BlockRun;
using udif::BlockType;
using udif::MishHeader;

// Builds a serialized mish header whose run count, the big-endian 32-bit field at bytes 200 to
// 203, is overwritten with declared, so the count can disagree with the runs actually appended
// after the 204-byte fixed part.
std::vector<std::uint8_t> mish_with_runs(std::uint32_t declared, const std::vector<BlockRun>& runs) {
    MishHeader m;
    std::memcpy(m.magic.data(), "mish", 4);
    m.sector_count = 8;
    m.runs = runs;
    auto bytes = m.to_bytes();
    bytes[200] = static_cast<std::uint8_t>(declared >> 24);
    bytes[201] = static_cast<std::uint8_t>(declared >> 16);
    bytes[202] = static_cast<std::uint8_t>(declared >> 8);
    bytes[203] = static_cast<std::uint8_t>(declared);
    return bytes;
}

TEST(BlockRun, EveryDefinedTypeRoundTrips) {
    const BlockType types[] = {BlockType::ZeroFill, BlockType::Raw,       BlockType::Ignore, BlockType::Comment,
                               BlockType::Adc,      BlockType::Zlib,      BlockType::Bzip2,  BlockType::Lzfse,
                               BlockType::Xz,       BlockType::Terminator};
    for (BlockType t : types) {
        // Giving every run the same field values lets any field that fails to round-trip show up
        // as an inequality of the whole run.
        BlockRun run{t, 7, 1, 2, 3, 4};
        auto bytes = run.to_bytes();
        auto back = BlockRun::from_bytes(bytes);
        ASSERT_TRUE(back) << static_cast<std::uint32_t>(t);
        EXPECT_EQ(*back, run);
    }
}

TEST(BlockRun, UndefinedTypesAndShortInput) {
    struct Case {
        std::uint32_t code;
        const char* text;
    } cases[] = {{3, "unsupported compression type: 0x3"}, {0x80000009, "unsupported compression type: 0x80000009"}};
    for (const auto& c : cases) {
        BlockRun run{BlockType::Raw};
        auto bytes = run.to_bytes();
        // The block type is the first big-endian 32-bit word; 3 and 0x80000009 are codes outside
        // the enum, and the message prints them in lowercase hex without padding.
        bytes[0] = static_cast<std::uint8_t>(c.code >> 24);
        bytes[1] = static_cast<std::uint8_t>(c.code >> 16);
        bytes[2] = static_cast<std::uint8_t>(c.code >> 8);
        bytes[3] = static_cast<std::uint8_t>(c.code);
        auto r = BlockRun::from_bytes(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.text);
    }
    // 39 bytes is one short of a whole run, so decoding must fail on length alone.
    std::uint8_t short_run[39] = {};
    EXPECT_EQ(BlockRun::from_bytes(short_run).error().message(), "invalid block map: block run too short");
}

TEST(MishHeader, DecodingRules) {
    auto empty = mish_with_runs(0, {});
    ASSERT_EQ(empty.size(), 204u);
    auto m = MishHeader::from_bytes(empty);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->runs.empty());

    // Declaring two runs while only one follows makes the decoder run out of bytes, which is
    // reported as an I/O short read rather than a block map error; a count of 0xFFFFFFFF fails the
    // same way.
    auto cut = mish_with_runs(2, {BlockRun{BlockType::ZeroFill, 0, 0, 8, 0, 0}});
    EXPECT_EQ(MishHeader::from_bytes(cut).error().message(), "I/O error: failed to fill whole buffer");

    auto huge = mish_with_runs(0xFFFFFFFF, {});
    EXPECT_EQ(MishHeader::from_bytes(huge).error().message(), "I/O error: failed to fill whole buffer");

    auto upper = empty;
    // The magic is compared byte for byte, so upper case is refused, and the message lists the
    // bytes in decimal.
    std::memcpy(upper.data(), "MISH", 4);
    EXPECT_EQ(MishHeader::from_bytes(upper).error().message(),
              "invalid block map: invalid mish magic: [77, 73, 83, 72]");

    // 203 bytes is one short of the fixed part, so no field is read.
    std::vector<std::uint8_t> short_map(203);
    EXPECT_EQ(MishHeader::from_bytes(short_map).error().message(), "invalid block map: mish data too short");

    // A run with 2^54 in its third field must be refused as an invalid block map; only the kind is
    // checked, not the text.
    auto far = mish_with_runs(1, {BlockRun{BlockType::Raw, 0, 1ull << 54, 1, 0, 0}});
    EXPECT_EQ(MishHeader::from_bytes(far).error().kind, udif::MorvError::Kind::InvalidBlockMap);
}

TEST(Trailer, PublicLayoutOffsets) {
    udif::KolyHeader h;
    std::memcpy(h.magic.data(), "koly", 4);
    h.master_checksum_type = 2;
    h.master_checksum = udif::checksum::create_checksum_array(0xDEADBEEF);
    h.image_variant = 1;
    h.sector_count = 0x0102030405060708;
    // Every field is written big-endian: the checksum bytes begin at 360 with 0xDE first, and
    // sector_count spans 492 to 499, from 0x01 to 0x08.
    auto b = h.to_bytes();
    EXPECT_EQ(b[355], 2);  // type at 352
    EXPECT_EQ(b[360], 0xDE);
    EXPECT_EQ(b[491], 1);  // variant at 488
    EXPECT_EQ(b[492], 0x01);
    EXPECT_EQ(b[499], 0x08);
    auto back = udif::KolyHeader::parse(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sector_count, h.sector_count);
    EXPECT_EQ(udif::checksum::stored_value(back->master_checksum), 0xDEADBEEFu);

    std::memcpy(b.data(), "KOLY", 4);
    EXPECT_EQ(udif::KolyHeader::parse(b).error().message(), "invalid DMG magic: expected 'koly' trailer");
}

TEST(Checksum, FieldsAndPresence) {
    // The value goes big-endian into the first four bytes, and the rest of the array stays zero.
    auto f = udif::checksum::create_checksum_array(0x11223344);
    EXPECT_EQ(f[0], 0x11);
    EXPECT_EQ(f[3], 0x44);
    EXPECT_TRUE(std::all_of(f.begin() + 4, f.end(), [](std::uint8_t b) { return b == 0; }));
    // has_checksum needs type 2 and a nonzero stored value; a stored zero counts as absent.
    EXPECT_TRUE(udif::checksum::has_checksum(2, f));
    EXPECT_FALSE(udif::checksum::has_checksum(1, f));
    EXPECT_FALSE(udif::checksum::has_checksum(2, udif::checksum::create_checksum_array(0)));
    const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0xCBF43926 is the standard CRC-32 check value for the ASCII digits 1 to 9.
    EXPECT_EQ(udif::checksum::crc32(text), 0xCBF43926u);
    auto bad = udif::checksum::verify_crc32(2, f, text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "checksum mismatch: expected 0x11223344, got 0xcbf43926");
    // With type 0 there is nothing to compare, so verification passes even though f does not match
    // the text.
    EXPECT_TRUE(udif::checksum::verify_crc32(0, f, text));
}

}  // namespace
