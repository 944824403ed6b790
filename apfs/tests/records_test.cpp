// Object headers, the Fletcher-64 checksum, superblock parsing and the filesystem-tree records, on byte
// buffers made here.

#include <gtest/gtest.h>

#include "apfs/catalog.hpp"
#include "apfs/fletcher.hpp"
#include "apfs/object.hpp"
#include "apfs/records.hpp"
#include "apfs/superblock.hpp"
#include "image_builder.hpp"

namespace {

using namespace apfstest;
using apfs::catalog::DrecVal;
using apfs::catalog::FileExtentVal;
using apfs::catalog::InodeVal;

TEST(Fletcher, known_values_and_edge_lengths) {
    EXPECT_FALSE(apfs::fletcher::verify_object(Bytes(7, 0xFF)));
    // With nothing summed, both check halves are 2^32 - 1.
    EXPECT_TRUE(apfs::fletcher::verify_object(Bytes(8, 0xFF)));
    EXPECT_FALSE(apfs::fletcher::verify_object(Bytes(8, 0x00)));
    EXPECT_FALSE(apfs::fletcher::verify_object(Bytes(4096, 0)));

    Bytes object(4096, 0);
    for (std::size_t i = 8; i < object.size(); ++i) object[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::uint64_t value = fletcher64(object);
    for (int i = 0; i < 8; ++i) object[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    EXPECT_EQ(apfs::fletcher::checksum(object), value);
    EXPECT_TRUE(apfs::fletcher::verify_object(object));
    object[100] ^= 1;
    EXPECT_FALSE(apfs::fletcher::verify_object(object));
    object[100] ^= 1;

    // Only whole words count: 1 to 3 trailing bytes change nothing.
    Bytes odd(object.begin(), object.begin() + 4000);
    for (int i = 0; i < 8; ++i)
        odd[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(fletcher64(odd) >> (8 * i));
    ASSERT_TRUE(apfs::fletcher::verify_object(odd));
    for (std::size_t extra = 1; extra <= 3; ++extra) {
        Bytes longer = odd;
        longer.insert(longer.end(), extra, 0xAB);
        EXPECT_TRUE(apfs::fletcher::verify_object(longer)) << extra;
    }
}

TEST(ObjectHeader, needs_32_bytes_and_keeps_the_rest) {
    auto short_one = apfs::object::ObjectHeader::parse(Bytes(31, 0));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().message(), "corrupted data: object header too short: 31 bytes");
    Bytes b(40, 0);
    put_header(b, 0x1122, 0x3344, 0x80000001);
    auto h = apfs::object::ObjectHeader::parse(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->oid, 0x1122u);
    EXPECT_EQ(h->xid, 0x3344u);
    EXPECT_EQ(h->type_code(), 1u);
}

TEST(ReadBlock, reads_exactly_one_block_or_fails_at_the_end) {
    common::MemorySource source(Bytes(3 * 4096, 7));
    auto b = apfs::object::read_block(source, 2, 4096);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 4096u);
    for (std::uint64_t block : {std::uint64_t{3}, std::uint64_t{1} << 60}) {
        auto past = apfs::object::read_block(source, block, 4096);
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error().message(), "I/O error: failed to fill whole buffer");
    }
    EXPECT_TRUE(apfs::object::read_block(source, 9, 0)->empty());
}

Bytes nxsb_bytes(const NxFields& f) {
    Image image;
    write_nxsb(image, 0, f);
    return Bytes(image.bytes.begin(), image.bytes.begin() + 4096);
}

TEST(NxSuperblock, slots_are_capped_at_100_and_need_their_bytes) {
    NxFields f;
    f.max_file_systems = 500;
    f.fs_oids = {0, 1026, 0, 1030};
    auto sb = apfs::superblock::NxSuperblock::parse(nxsb_bytes(f));
    ASSERT_TRUE(sb);
    ASSERT_EQ(sb->fs_oids.size(), 100u);
    EXPECT_EQ(sb->fs_oids[0], 0u);
    EXPECT_EQ(sb->fs_oids[1], 1026u);
    EXPECT_EQ(sb->fs_oids[3], 1030u);

    f.max_file_systems = 0;
    EXPECT_TRUE(apfs::superblock::NxSuperblock::parse(nxsb_bytes(f))->fs_oids.empty());

    // 184 + 8 × 3 bytes hold three slots; one byte fewer does not.
    f.max_file_systems = 3;
    Bytes whole = nxsb_bytes(f);
    EXPECT_TRUE(apfs::superblock::NxSuperblock::parse(common::Bytes(whole).first(208)));
    auto cut = apfs::superblock::NxSuperblock::parse(common::Bytes(whole).first(207));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "I/O error: failed to fill whole buffer");

    f.magic = 0x12345678;
    auto wrong = apfs::superblock::NxSuperblock::parse(nxsb_bytes(f));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid magic: 0x12345678");
}

TEST(ApfsSuperblock, volume_name_rules) {
    struct Case {
        Bytes name;
        std::string expected;
    };
    Bytes full(256, 'x');
    const Case cases[] = {
        {{'D', 'a', 't', 'a', 0, 'z'}, "Data"},
        {full, std::string(256, 'x')},  // no NUL: all 256 bytes
        {{'a', 0xFF, 'b', 0xC3, 0},
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},  // each invalid sequence one U+FFFD
        {{0xE2, 0x82, 'c'},
         "\xEF\xBF\xBD"
         "c"},  // a truncated sequence is one replacement
        {{0xC3, 0xA9, 't', 0xC3, 0xA9}, "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        Image image;
        ApsbFields f;
        f.name.assign(c.name.begin(), c.name.end());
        write_apsb(image, 0, f);
        auto sb = apfs::superblock::ApfsSuperblock::parse(common::Bytes(image.bytes).first(4096));
        ASSERT_TRUE(sb);
        EXPECT_EQ(sb->volume_name, c.expected);
    }
    Image image;
    write_apsb(image, 0, ApsbFields{});
    EXPECT_TRUE(apfs::superblock::ApfsSuperblock::parse(common::Bytes(image.bytes).first(960)));
    auto cut = apfs::superblock::ApfsSuperblock::parse(common::Bytes(image.bytes).first(959));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "I/O error: failed to fill whole buffer");
    ApsbFields bad;
    bad.magic = 0x4253584E;
    write_apsb(image, 0, bad);
    EXPECT_EQ(apfs::superblock::ApfsSuperblock::parse(image.bytes).error().message(), "invalid magic: 0x4253584E");
}

TEST(CatalogKey, header_splits_into_id_and_type) {
    auto k = apfs::catalog::decode_catalog_key(key_header(2, 3));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->oid, 2u);
    EXPECT_EQ(k->record_type, 3u);
    auto big = apfs::catalog::decode_catalog_key(key_header(0x0FFFFFFFFFFFFFFFULL, 9));
    EXPECT_EQ(big->oid, 0x0FFFFFFFFFFFFFFFULL);
    EXPECT_EQ(big->record_type, 9u);
    EXPECT_EQ(apfs::catalog::decode_catalog_key(Bytes(7, 0)).error().message(),
              "invalid B-tree: catalog key too short");
}

// A directory-record key of the root: its length field (`width` bytes: 4 hashed, 2 plain), then `name`.
Bytes drec_key(std::size_t width, std::uint32_t length_field, const Bytes& name) {
    Bytes k = key_header(2, 9);
    Bytes f = le_bytes(length_field, width);
    k.insert(k.end(), f.begin(), f.end());
    k.insert(k.end(), name.begin(), name.end());
    return k;
}

TEST(DrecName, length_field_nul_and_bounds) {
    auto key = [](std::uint32_t length_field, Bytes name) { return drec_key(4, length_field, name); };
    struct Case {
        Bytes key;
        std::string expected;  // or the error text
        bool ok;
    };
    const Case cases[] = {
        {key(4, {'a', 'b', 'c', 0}), "abc", true},
        {key(3, {'a', 'b', 'c'}), "abc", true},  // no NUL inside the length
        {key(0, {}), "", true},
        {key(3 | (0x3FFFFFu << 10), {'x', 'y', 'z'}), "xyz", true},      // hash bits ignored
        {key(5, {'a', 0, 'b', 'c', 0}), std::string("a\0bc", 4), true},  // kept, for a path to refuse
        {key(2, {0xFF, 'q'}), "\xFFq", true},  // as stored: names that differ in bytes stay apart
        {Bytes(11, 0), "invalid B-tree: drec key too short for name", false},
        {key(6, {'a', 'b', 'c'}), "invalid B-tree: drec name extends beyond key: name_end=18, key_len=15", false},
    };
    for (const auto& c : cases) {
        auto name = apfs::catalog::decode_drec_name(c.key);
        ASSERT_EQ(name.has_value(), c.ok) << c.expected;
        EXPECT_EQ(c.ok ? *name : name.error().message(), c.expected);
    }
}

TEST(DrecName, plain_keys_have_a_16_bit_length_and_no_hash) {
    using apfs::catalog::DrecKeyForm;
    auto key = [](std::uint16_t length, Bytes name) { return drec_key(2, length, name); };
    EXPECT_EQ(apfs::catalog::decode_drec_name(key(4, {'a', 'b', 'c', 0}), DrecKeyForm::Plain).value(), "abc");
    EXPECT_EQ(apfs::catalog::decode_drec_name(key(0, {}), DrecKeyForm::Plain).value(), "");
    // Read as hashed, the same key would take the first two name bytes for its length and hash.
    EXPECT_NE(apfs::catalog::decode_drec_name(key(4, {'a', 'b', 'c', 0}), DrecKeyForm::Hashed).value_or(""), "abc");
    EXPECT_EQ(apfs::catalog::decode_drec_name(Bytes(9, 0), DrecKeyForm::Plain).error().message(),
              "invalid B-tree: drec key too short for name");
    EXPECT_EQ(apfs::catalog::decode_drec_name(key(9, {'a'}), DrecKeyForm::Plain).error().message(),
              "invalid B-tree: drec name extends beyond key: name_end=19, key_len=11");
}

// Hashes as macOS stored them in the directory records of the three APFS fixtures (all case-insensitive
// volumes, and all their names ASCII); "Dir1", "Sub" and "Beth.txt" fold to lower case.
TEST(DrecNameHash, matches_the_hashes_macos_writes) {
    using apfs::catalog::drec_name_hash;
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"a_directory", 0x1fe6f2},
        {"passwords.txt", 0x1668a3},
        {"a_file", 0x3452f6},
        {"another_file", 0x25a6a6},
        {"Dir1", 0x32bb08},
        {"Sub", 0x230e33},
        {"Beth.txt", 0x13d9ba},
        {".fseventsd", 0x272f85},
        {"fseventsd-uuid", 0x044485},
        {"private-dir", 0x2b29a3},
        {"compressed_inline.txt", 0x2c8961},
        {"symlink_to_beth", 0x37fd13},
        {"000000001f75a310", 0x3751a3},
    };
    for (const auto& [name, hash] : cases) EXPECT_EQ(drec_name_hash(name, true), hash) << name;
    // Case-sensitive volumes hash the name as it is.
    EXPECT_EQ(drec_name_hash("dir1", false), 0x32bb08u);
    EXPECT_NE(drec_name_hash("Dir1", false), 0x32bb08u);
}

// Hashes computed apart from this code, with Python 3.13 (Unicode 15.1) and the crc32c package:
//   norm = unicodedata.normalize("NFD", name.casefold() if case_insensitive else name)
//   (~crc32c.crc32c(norm.encode("utf-32-le"))) & 0x3FFFFF
// Names that share a hash are one name to the volume: precomposed and decomposed forms, marks in either
// order, and on case-insensitive volumes the case variants that full folding makes equal.
TEST(DrecNameHash, normalises_and_folds_names_beyond_ascii) {
    using apfs::catalog::drec_name_hash;
    struct Case {
        const char* name;
        bool case_insensitive;
        std::uint32_t hash;
    };
    const Case cases[] = {
        // Latin: precomposed, decomposed, upper case
        {"caf\u00e9", true, 0x2868e1},
        {"cafe\u0301", true, 0x2868e1},
        {"CAF\u00c9", true, 0x2868e1},
        {"caf\u00e9", false, 0x2868e1},
        {"CAF\u00c9", false, 0x202da6},
        // Greek: capital and final sigma both fold to small sigma
        {"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3", true, 0x25c3e6},
        {"\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2", true, 0x25c3e6},
        {"\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2", false, 0x20695e},
        // Full folding: sharp s to "ss", one code point to two or three
        {"Stra\u00dfe", true, 0x146c83},
        {"STRASSE", true, 0x146c83},
        {"Stra\u00dfe", false, 0x05e73a},
        {"\u0130", true, 0x3ee29a},  // I with dot above: i and a combining dot
        {"\u1fb3", true, 0x17dae7},  // alpha with ypogegrammeni: alpha iota
        {"\u01c5", true, 0x1aa2ec},  // title-case DZ with caron: folded, then decomposed
        {"\u01c5", false, 0x382bd5},
        // Hangul syllables decompose into their jamo by arithmetic
        {"\ud55c\uae00", true, 0x3b2f9b},
        {"\ud55c\uae00", false, 0x3b2f9b},
        {"\u1112\u1161\u11ab\u1100\u1173\u11af", false, 0x3b2f9b},
        // Combining marks reordered by class: dot below (220) before acute or circumflex (230)
        {"a\u0301\u0323", false, 0x30b39b},
        {"a\u0323\u0301", false, 0x30b39b},
        {"\u1ec7", true, 0x156a62},
        {"e\u0302\u0323", true, 0x156a62},
        // CJK and kana: the voiced katakana decomposes, the ideographs stay
        {"\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt", true, 0x0c9fc3},
        {"\u30ac", false, 0x0a73e2},
        {"\u30ab\u3099", false, 0x0a73e2},
        // Beyond the BMP, and a singleton decomposition taken to the end (Angstrom sign, A with ring, A ring)
        {"\U0001F600\U0001F389", true, 0x11e3d9},
        {"\U0001F44D\U0001F3FD", false, 0x084149},
        {"\u212b", false, 0x267b74},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drec_name_hash(c.name, c.case_insensitive), c.hash)
            << c.name << (c.case_insensitive ? " (case-insensitive)" : " (case-sensitive)");
}

TEST(DrecNameHash, names_that_are_not_utf8_have_no_hash) {
    using apfs::catalog::drec_name_hash;
    for (const char* name : {"caf\xc3", "\xed\xa0\x80", "\xc0\xaf", "a\xff", "\xf4\x90\x80\x80"}) {
        EXPECT_EQ(drec_name_hash(name, true), std::nullopt) << name;
        EXPECT_EQ(drec_name_hash(name, false), std::nullopt) << name;
    }
}

TEST(DrecName, in_place_comparison_agrees_with_decoding) {
    using apfs::catalog::drec_name_is;
    using apfs::catalog::DrecKeyForm;
    const auto key = [](std::string_view stored) {
        Bytes k(12, 0);
        k[7] = 0x90;
        k[8] = static_cast<std::uint8_t>(stored.size());
        k.insert(k.end(), stored.begin(), stored.end());
        return k;
    };
    EXPECT_TRUE(drec_name_is(key(std::string_view("abc\0", 4)), DrecKeyForm::Hashed, "abc"));
    EXPECT_TRUE(drec_name_is(key("abc"), DrecKeyForm::Hashed, "abc"));
    EXPECT_FALSE(drec_name_is(key("abcd"), DrecKeyForm::Hashed, "abc"));
    // Bytes that are not UTF-8 compare as themselves, as a listing gives them.
    EXPECT_TRUE(drec_name_is(key("a\xff"), DrecKeyForm::Hashed, "a\xff"));
    EXPECT_FALSE(drec_name_is(key("a\xff"), DrecKeyForm::Hashed, "a\xef\xbf\xbd"));
    Bytes short_key = key("abc");
    short_key[8] = 10;  // runs past the key
    EXPECT_FALSE(drec_name_is(short_key, DrecKeyForm::Hashed, "abc"));
}

TEST(DrecVal, kinds_from_the_low_four_bits) {
    using apfs::EntryKind;
    const std::pair<std::uint16_t, EntryKind> cases[] = {
        {0x0004, EntryKind::Directory}, {0x000A, EntryKind::Symlink},   {0x0008, EntryKind::File},
        {0x0000, EntryKind::File},      {0xFFF4, EntryKind::Directory},
    };
    for (const auto& [flags, kind] : cases) {
        auto v = DrecVal::parse(drec_record(2, "n", 9, flags).value);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->file_id, 9u);
        EXPECT_EQ(apfs::catalog::kind_of_drec(v->flags), kind) << flags;
    }
    EXPECT_EQ(DrecVal::parse(Bytes(17, 0)).error().message(), "corrupted data: drec value too short: 17 bytes");
}

Bytes with_xfields(std::vector<std::tuple<std::uint8_t, std::uint16_t, Bytes>> fields, std::size_t claimed = 0) {
    Bytes v = inode_value(1, 5, kFile, 777, std::nullopt);
    Bytes blob = le_bytes(claimed ? claimed : fields.size(), 2);
    Bytes used = le_bytes(0, 2);
    blob.insert(blob.end(), used.begin(), used.end());
    for (const auto& [type, size, data] : fields) {
        blob.push_back(type);
        blob.push_back(0);
        Bytes s = le_bytes(size, 2);
        blob.insert(blob.end(), s.begin(), s.end());
    }
    for (const auto& [type, size, data] : fields) {
        Bytes padded = data;
        padded.resize((size + 7) / 8 * 8, 0);
        blob.insert(blob.end(), padded.begin(), padded.end());
    }
    v.insert(v.end(), blob.begin(), blob.end());
    return v;
}

TEST(InodeVal, data_stream_size_from_the_extended_fields) {
    struct Case {
        const char* what;
        Bytes value;
        std::optional<std::uint64_t> dstream;
    };
    const Case cases[] = {
        {"fixed part only", inode_value(1, 5, kFile, 777, std::nullopt), std::nullopt},
        {"one data stream", with_xfields({{8, 40, le_bytes(4242, 8)}}), 4242},
        {"after another field", with_xfields({{4, 11, Bytes(11, 'n')}, {8, 40, le_bytes(99, 8)}}), 99},
        {"too small a stream, then a good one", with_xfields({{8, 4, le_bytes(1, 4)}, {8, 16, le_bytes(77, 8)}}), 77},
        {"count claims more descriptors than fit", with_xfields({{8, 40, le_bytes(5, 8)}}, 1000), std::nullopt},
        {"zero fields", with_xfields({}, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = InodeVal::parse(c.value);
        ASSERT_TRUE(v) << c.what;
        EXPECT_EQ(v->dstream_size, c.dstream) << c.what;
        EXPECT_EQ(v->logical_size(), c.dstream.value_or(777)) << c.what;
        EXPECT_EQ(v->private_id, 5u);
        EXPECT_EQ(v->owner, 99u);
        EXPECT_EQ(v->mode, kFile);
    }
    // A data stream whose first 8 bytes would run past the value is passed over.
    Bytes cut = with_xfields({{8, 40, le_bytes(123, 8)}});
    cut.resize(92 + 4 + 4 + 7);
    EXPECT_EQ(InodeVal::parse(cut)->dstream_size, std::nullopt);
    cut.resize(92 + 4 + 4 + 8);
    EXPECT_EQ(InodeVal::parse(cut)->dstream_size, 123u);
    EXPECT_EQ(InodeVal::parse(Bytes(91, 0)).error().message(), "corrupted data: inode value too short: 91 bytes");
}

TEST(FileExtentVal, length_ignores_the_flag_byte) {
    Bytes v = extent_record(5, 0, 0xFF00000000001000ULL, 77).value;
    auto e = FileExtentVal::parse(v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->length(), 4096u);
    EXPECT_EQ(e->phys_block, 77u);
    EXPECT_EQ(FileExtentVal::parse(Bytes(23, 0)).error().message(),
              "corrupted data: file extent value too short: 23 bytes");
}

}  // namespace
