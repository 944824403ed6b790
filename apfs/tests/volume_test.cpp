// Opening containers (block 0, the checkpoint area, volume slots) and navigating a volume built here:
// path resolution, listings, file data and walks, over a one-leaf tree and over a two-level virtual tree.

#include <gtest/gtest.h>

#include <algorithm>

#include "apfs/superblock.hpp"
#include "apfs/volume.hpp"
#include "image_builder.hpp"
#include "test_support.hpp"

namespace {

using namespace apfstest;
using apfs::ApfsVolume;
using apfs::EntryKind;

// The image's bytes are copied into the in-memory source (passed by value), so changing the Image
// after this call leaves an already opened volume untouched, and each call opens a fresh source.
apfs::Result<ApfsVolume> open_image(const Image& image) { return ApfsVolume::open(memory_source(image.bytes)); }

// ---------------------------------------------------------------------------------------------------
// Block 0 and the checkpoint area

TEST(ReadNxsb, what_block_zero_must_be) {
    // 4095 bytes cannot fill the first read, which fails before any check. 8192 zero bytes are
    // read fully but rejected by checksum, so the checksum is checked before the magic.
    EXPECT_EQ(apfs::superblock::read_nxsb(*memory_source(Bytes(4095, 0))).error().message(),
              "I/O error: failed to fill whole buffer");
    EXPECT_EQ(apfs::superblock::read_nxsb(*memory_source(Bytes(8192, 0))).error().message(), "invalid checksum");
    // With a valid checksum the magic is checked next, and the message gives the wrong value in
    // hex.
    Image wrong;
    write_nxsb(wrong, 0, {.magic = 0x11223344});
    EXPECT_EQ(apfs::superblock::read_nxsb(*memory_source(wrong.bytes)).error().message(), "invalid magic: 0x11223344");
    Image huge;
    // 1 << 20 = 1048576 is refused as an unsupported block size.
    write_nxsb(huge, 0, {.block_size = 1 << 20});
    EXPECT_EQ(apfs::superblock::read_nxsb(*memory_source(huge.bytes)).error().message(),
              "corrupted data: unsupported block size: 1048576");
    Image zero;
    // A declared block size of zero is reported as a checksum failure, not as an unsupported size.
    write_nxsb(zero, 0, {.block_size = 0});
    EXPECT_EQ(apfs::superblock::read_nxsb(*memory_source(zero.bytes)).error().message(), "invalid checksum");
}

TEST(ReadNxsb, a_larger_block_size_is_checksummed_over_its_whole_block) {
    Image image;
    // The image's own block size is set to match, so block 0 spans 16384 bytes here.
    image.block_size = 16384;
    write_nxsb(image, 0, {.block_size = 16384});
    auto sb = apfs::superblock::read_nxsb(*memory_source(image.bytes));
    ASSERT_TRUE(sb) << sb.error().message();
    EXPECT_EQ(sb->block_size, 16384u);
    // Byte 10000 lies outside the first 4096 bytes, so the checksum must cover the whole
    // 16384-byte block to notice the flip.
    image.bytes[10000] ^= 1;  // beyond the first 4096 bytes
    EXPECT_EQ(apfs::superblock::read_nxsb(*memory_source(image.bytes)).error().message(), "invalid checksum");
}

// Each case writes candidate superblocks into the checkpoint area and a block 0 with transaction
// 3. It then expects the transaction and container omap of the superblock chosen: block 0's own
// (kContainerOmap) whenever no candidate wins.
struct CheckpointCase {
    const char* what;
    std::vector<std::pair<std::uint64_t, NxFields>> area;  // (index in the area, superblock written there)
    std::uint32_t xp_desc_blocks = kCheckpointBlocks;
    std::uint64_t expected_xid;
    std::uint64_t expected_omap;
    // When set, byte 300 of the first listed candidate is flipped after it was written, so its
    // checksum no longer matches.
    bool damage_first = false;
};

// A candidate superblock for the checkpoint area. Only the checkpoint-map case passes a type other
// than the default.
NxFields at(std::uint64_t xid, std::uint64_t omap, std::uint32_t type = 0x80000001) {
    return {.xid = xid, .type = type, .omap_oid = omap};
}

// A candidate replaces block 0 only when its transaction is strictly greater than 3. Among
// several, the greatest wins, and of equals the one at the lower index. A descriptor count of
// 0x7FFFFFFF reaching past the source still finds index 2, so the search stops at the source's end
// instead of failing.
TEST(FindLatestNxsb, newest_valid_checkpoint_or_block_zero) {
    const CheckpointCase cases[] = {
        {"a newer copy wins", {{1, at(5, 40)}}, kCheckpointBlocks, 5, 40},
        {"an equal copy does not", {{1, at(3, 40)}}, kCheckpointBlocks, 3, kContainerOmap},
        {"nor an older one", {{0, at(2, 40)}}, kCheckpointBlocks, 3, kContainerOmap},
        {"the greatest of several", {{0, at(4, 40)}, {1, at(9, 41)}, {3, at(6, 42)}}, kCheckpointBlocks, 9, 41},
        {"the first of equals", {{1, at(7, 40)}, {3, at(7, 41)}}, kCheckpointBlocks, 7, 40},
        {"a checkpoint map carrying the magic is ignored",
         {{1, at(8, 40, 0x4000000C)}},
         kCheckpointBlocks,
         3,
         kContainerOmap},
        {"a damaged copy is ignored", {{1, at(8, 40)}}, kCheckpointBlocks, 3, kContainerOmap, true},
        {"a count past the source", {{2, at(6, 43)}}, 0x7FFFFFFF, 6, 43},
        // The top bit marks a non-contiguous area, which is not searched.
        {"a non-contiguous area", {{1, at(5, 40)}}, 0x80000000 | kCheckpointBlocks, 3, kContainerOmap},
        {"a candidate of another block size",
         {{1, {.xid = 5, .block_size = 8192, .omap_oid = 40}}},
         kCheckpointBlocks,
         3,
         kContainerOmap},
        {"transaction 0 never counts", {{0, at(0, 40)}}, kCheckpointBlocks, 3, kContainerOmap},
    };
    for (const auto& c : cases) {
        Image image;
        image.block(20);
        // Candidates are written before block 0, and damage is done after they are written, so the
        // flipped byte is not covered by a fresh checksum.
        for (const auto& [index, fields] : c.area) write_nxsb(image, kCheckpointBase + index, fields);
        if (c.damage_first) image.block(kCheckpointBase + c.area.front().first)[300] ^= 0xFF;
        // Block 0 is written last, with the area's descriptor block count taken from the case.
        write_nxsb(image, 0, {.xid = 3, .xp_desc_blocks = c.xp_desc_blocks});
        auto source = memory_source(image.bytes);
        auto block0 = apfs::superblock::read_nxsb(*source);
        ASSERT_TRUE(block0) << c.what;
        // The search starts from block 0's parsed superblock, which supplies the area's location
        // and length.
        auto latest = apfs::superblock::find_latest_nxsb(*source, *block0);
        ASSERT_TRUE(latest) << c.what;
        EXPECT_EQ(latest->header.xid, c.expected_xid) << c.what;
        EXPECT_EQ(latest->omap_oid, c.expected_omap) << c.what;
    }
}

TEST(OpenVolume, opens_at_the_newer_checkpoint) {
    // The opened volume is found through the newer checkpoint's omap: transaction 2 maps
    // kVolumeOid to block 32. Block 0's omap still maps it to the original volume superblock.
    Image image = build_container({.records = {inode_record(2, kDir, 0)}});
    // A newer checkpoint whose container omap names a second volume superblock called "newer".
    write_omap(image, 30, 31, {{kVolumeOid, 2, 32}});
    write_apsb(image, 32, {.name = "newer"});
    write_nxsb(image, kCheckpointBase + 1, {.xid = 2, .omap_oid = 30});
    write_nxsb(image, 0, {});
    auto volume = open_image(image);
    ASSERT_TRUE(volume) << volume.error().message();
    EXPECT_EQ(volume->name(), "newer");
}

// ---------------------------------------------------------------------------------------------------
// Volume slots

TEST(OpenVolume, only_the_first_non_empty_slot_is_opened) {
    // Slot 0 is empty and skipped. Slot 1 opens. Slot 2 names 1030, which has no container omap
    // entry, so reaching it would end in an error.
    Image image =
        build_container({.records = {inode_record(2, kDir, 0)},
                         .volume = {.num_files = 4, .num_directories = 5, .num_symlinks = 6, .name = "Data"}});
    // 1030 is not in the container omap at all: looking at it would fail.
    write_nxsb(image, 0, {.fs_oids = {0, kVolumeOid, 1030}});
    auto volume = open_image(image);
    ASSERT_TRUE(volume) << volume.error().message();
    EXPECT_EQ(volume->name(), "Data");
    EXPECT_EQ(volume->num_files(), 4u);
    EXPECT_EQ(volume->num_directories(), 5u);
    EXPECT_EQ(volume->num_symlinks(), 6u);
    EXPECT_EQ(volume->block_size(), kBlockSize);

    // Both three empty slots and no slots at all give the same "no volume found" error.
    for (const auto& slots : {std::vector<std::uint64_t>{0, 0, 0}, std::vector<std::uint64_t>{}}) {
        write_nxsb(image, 0, {.max_file_systems = static_cast<std::uint32_t>(slots.size()), .fs_oids = slots});
        EXPECT_EQ(open_image(image).error().message(), "no volume found in container");
    }
    // The container omap is read before the slots are looked at.
    write_nxsb(image, 0, {.omap_oid = 5000, .fs_oids = {0}});
    EXPECT_EQ(open_image(image).error().message(), "I/O error: failed to fill whole buffer");
}

// Slot 1030 maps to a valid volume superblock at block 40. Both errors below still come from the
// first slot, so a failing first volume is reported, not skipped for the next.
TEST(OpenVolume, a_bad_first_volume_is_not_passed_over) {
    Image image = build_container({.records = {inode_record(2, kDir, 0)}});
    write_apsb(image, 40, {});
    write_omap(image, kContainerOmap, kContainerOmapTree, {{kVolumeOid, 1, kVolumeSuperblock}, {1030, 1, 40}});
    write_apsb(image, kVolumeSuperblock, {.magic = 0x4253584E});
    write_nxsb(image, 0, {.fs_oids = {kVolumeOid, 1030}});
    EXPECT_EQ(open_image(image).error().message(), "invalid magic: 0x4253584E");
    // With a valid magic, the root tree id 4444 is absent from the volume omap, and opening fails
    // at that lookup.
    write_apsb(image, kVolumeSuperblock, {.root_tree_oid = 4444});
    EXPECT_EQ(open_image(image).error().message(), "corrupted data: OMAP lookup failed: OID 4444 not found");
}

// ---------------------------------------------------------------------------------------------------
// A small volume

constexpr std::uint64_t kA = 16, kDocs = 17, kLink = 18, kEmpty = 19, kB = 20, kNotes = 21, kShort = 22,
                        kZeroFirst = 23, kHoles = 24, kGhost = 99, kUnder = 27;

// Byte i is seed + 31*i + (i >> 8), kept to 8 bits. 31*256 = 7936 is a multiple of 256, so without
// the i >> 8 term each 256-byte run would repeat. For seed 64, byte 0 is 64 and byte 256 is 65.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return b;
}

// Root inode 2 holds five entries. "ghost" points at inode 99, which is never written. kLink's
// target is stored with a trailing zero that reads back as 14 bytes. notes.txt spans blocks 64 to
// 66. short.bin declares 8192 bytes but has extents for 4096. holes.bin has a sparse extent at
// block 0 and a gap at 4096..8192.
std::vector<FsRecord> sample_records() {
    std::vector<FsRecord> r = {
        inode_record(2, kDir, 0),
        drec_record(2, "a", kA, kDtDir),
        drec_record(2, "docs", kDocs, kDtDir),
        drec_record(2, "link", kLink, kDtLnk),
        drec_record(2, "empty.bin", kEmpty, kDtReg),
        drec_record(2, "ghost", kGhost, kDtReg),
        inode_record(kA, kDir, 0, 0, 111, 222),
        drec_record(kA, "b", kB, kDtReg),
        inode_record(kDocs, kDir, 0),
        drec_record(kDocs, "notes.txt", kNotes, kDtReg),
        drec_record(kDocs, "short.bin", kShort, kDtReg),
        drec_record(kDocs, "zerofirst.bin", kZeroFirst, kDtReg),
        drec_record(kDocs, "holes.bin", kHoles, kDtReg),
        drec_record(kDocs, "under", kUnder, kDtDir),
        inode_record(kUnder, kDir, 0),
        inode_record(kLink, apfstest::kLink, 0),
        xattr_record(kLink, "com.apple.fs.symlink",
                     {'d', 'o', 'c', 's', '/', 'n', 'o', 't', 'e', 's', '.', 't', 'x', 't', 0}),
        inode_record(kEmpty, kFile, 0),
        inode_record(kB, kFile, 5, 0, 333, 444),
        extent_record(kB, 0, 4096, 80),
        inode_record(kNotes, kFile, 10000),
        extent_record(kNotes, 0, 8192, 64),
        extent_record(kNotes, 8192, 4096, 66),
        inode_record(kShort, kFile, 8192),
        extent_record(kShort, 0, 4096, 70),
        inode_record(kZeroFirst, kFile, 4096),
        extent_record(kZeroFirst, 0, 0, 90),
        extent_record(kZeroFirst, 0, 4096, 71),
        inode_record(kHoles, kFile, 12288),
        extent_record(kHoles, 0, 4096, 0),      // a sparse extent
        extent_record(kHoles, 8192, 4096, 72),  // after an unrecorded gap
    };
    // A directory record too short for its value and one whose name runs past its key are left out of
    // listings (and so out of the walk).
    r.push_back({drec_record(kUnder, "x", 5, kDtReg).key, Bytes(10, 0)});
    // Byte 8 of the key is set to 40, a name length far beyond the one-byte name the key holds.
    FsRecord long_name = drec_record(kUnder, "y", 5, kDtReg);
    long_name.key[8] = 40;
    r.push_back(long_name);
    return r;
}

// Zero puts all records in one root leaf. Three spreads them over leaves of three records reached
// through the volume omap. Each data block, 65 included because notes' first extent covers 64 and
// 65, is filled with pattern(b), so block_bytes(b) reproduces it.
Image sample_image(std::size_t leaf_capacity) {
    Image image = build_container({.records = sample_records(), .leaf_capacity = leaf_capacity});
    auto fill = [&](std::uint64_t block, std::uint8_t seed) {
        Bytes p = pattern(kBlockSize, seed);
        std::copy(p.begin(), p.end(), image.block(block).begin());
    };
    for (std::uint64_t b : {64, 65, 66, 70, 71, 72, 80, 90}) fill(b, static_cast<std::uint8_t>(b));
    write_nxsb(image, 0, {});  // block count now covers the data
    return image;
}

// The expected content of data block `block`, cut to its first n bytes for reads that end inside
// it.
Bytes block_bytes(std::uint64_t block, std::size_t n = kBlockSize) {
    Bytes p = pattern(kBlockSize, static_cast<std::uint8_t>(block));
    p.resize(n);
    return p;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every volume check below runs over a single root leaf and over a virtual tree of leaves holding three
// records each, whose child ids go through the volume object map.
class SampleVolume : public ::testing::TestWithParam<std::size_t> {
protected:
    // The volume sits in an optional because it is built only here. A failed ASSERT in SetUp stops
    // the test before any body runs.
    void SetUp() override {
        auto v = open_image(sample_image(GetParam()));
        ASSERT_TRUE(v) << v.error().message();
        volume_.emplace(std::move(*v));
    }
    std::optional<ApfsVolume> volume_;
};

TEST_P(SampleVolume, path_resolution) {
    const ApfsVolume& v = *volume_;
    // Empty, a single slash and repeated slashes all resolve to the root, inode 2.
    for (const char* root : {"", "/", "///"}) EXPECT_EQ(v.resolve(root)->id, 2u) << root;
    EXPECT_EQ(v.resolve("/docs/")->id, kDocs);
    EXPECT_EQ(v.resolve("docs")->id, kDocs);
    EXPECT_EQ(v.resolve("//docs//notes.txt")->id, kNotes);
    // The last component is not followed, so a path that ends at a symlink gives the link's own
    // inode.
    EXPECT_EQ(v.resolve("/link")->id, kLink);  // the link itself
    struct Failure {
        const char* path;
        const char* message;
    };
    // Lookups match exact bytes ("Docs" misses "docs"). The error names only the failing
    // component, or the prefix that is not a directory, without its leading slash. A missing inode
    // is named by its id, and "." is looked up as an ordinary name.
    const Failure failures[] = {
        {"/Docs", "file not found: Docs"},
        {"/a/missing/c", "file not found: missing"},
        {"/docs/notes.txt/x", "not a directory: docs/notes.txt"},
        {"/link/x", "not a directory: link"},
        {"/ghost", "file not found: inode OID 99"},
        {"/docs/.", "file not found: ."},
    };
    for (const auto& f : failures) {
        auto r = v.resolve(f.path);
        ASSERT_FALSE(r) << f.path;
        EXPECT_EQ(r.error().message(), f.message);
    }
    // exists answers false only for a missing name. A non-directory in the middle of the path
    // stays an error.
    EXPECT_EQ(v.exists("/docs/notes.txt").value(), true);
    EXPECT_EQ(v.exists("/docs/nope").value(), false);
    EXPECT_EQ(v.exists("/docs/notes.txt/x").error().message(), "not a directory: docs/notes.txt");
}

TEST_P(SampleVolume, listings) {
    const ApfsVolume& v = *volume_;
    auto root = v.list_directory("/");
    ASSERT_TRUE(root) << root.error().message();
    std::vector<std::string> names;
    for (const auto& e : *root) names.push_back(e.name);
    // The listing is not sorted by name ("empty.bin" comes after "link"). Entries come in the
    // order their records were given, in both tree shapes.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "docs", "link", "empty.bin", "ghost"}));
    EXPECT_EQ((*root)[2].kind, EntryKind::Symlink);
    EXPECT_EQ((*root)[0].kind, EntryKind::Directory);
    EXPECT_EQ((*root)[0].create_time, 111u);
    EXPECT_EQ((*root)[0].modify_time, 222u);
    // The ghost's inode is missing: listed all the same, with zeros.
    const auto& ghost = (*root)[4];
    EXPECT_EQ(ghost.file_id, kGhost);
    EXPECT_EQ(ghost.size + ghost.create_time + ghost.modify_time, 0u);
    EXPECT_EQ(v.list_directory("")->size(), 5u);
    EXPECT_EQ(v.list_directory("//")->size(), 5u);

    auto docs = v.list_directory("docs/");
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 5u);
    EXPECT_EQ((*docs)[0].name, "notes.txt");
    EXPECT_EQ((*docs)[0].size, 10000u);
    EXPECT_TRUE(v.list_directory("/docs/under")->empty());  // both of its records are unreadable
    // Listing errors quote the path as passed, with its leading slash, unlike the component-only
    // messages of resolve.
    EXPECT_EQ(v.list_directory("/docs/notes.txt").error().message(), "not a directory: /docs/notes.txt");
    EXPECT_EQ(v.list_directory("/link").error().message(), "not a directory: /link");
    EXPECT_EQ(v.list_directory("/nope").error().message(), "file not found: nope");
}

// Records every write, to see the chunks.
class RecordingSink final : public common::Sink {
public:
    // Both methods log the length of every call, so tests can check how data was chunked and that
    // an error came before any write.
    std::expected<void, common::IoError> write(std::span<const std::uint8_t> bytes) override {
        writes.push_back(bytes.size());
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::expected<void, common::IoError> write_zeros(std::uint64_t count) override {
        writes.push_back(count);
        data.insert(data.end(), count, 0);
        return {};
    }
    std::vector<std::uint64_t> writes;
    Bytes data;
};

TEST_P(SampleVolume, file_data) {
    const ApfsVolume& v = *volume_;
    RecordingSink sink;
    // 10000 bytes come as 8192 from the first extent (blocks 64 and 65) and then 10000 - 8192 =
    // 1808 from the second, although that extent holds 4096.
    EXPECT_EQ(v.read_file_to("/docs/notes.txt", sink).value(), 10000u);
    // Each extent is read in slices larger than a block: the first whole, the second up to the size.
    EXPECT_EQ(sink.writes, (std::vector<std::uint64_t>{8192, 1808}));
    EXPECT_EQ(sink.data, concat({block_bytes(64), block_bytes(65), block_bytes(66, 1808)}));

    struct Case {
        const char* path;
        Bytes expected;
        const char* error = nullptr;
    };
    // b is five bytes from block 80. holes.bin is the sparse extent and the unrecorded gap as 8192
    // zeros, then block 72. A symlink reads as its target without the trailing zero.
    const Case cases[] = {
        {"/a/b", block_bytes(80, 5)},
        {"/docs/zerofirst.bin", block_bytes(71)},  // a zero-length extent is passed over
        {"/docs/holes.bin", concat({Bytes(8192, 0), block_bytes(72)})},
        {"/empty.bin", {}},
        {"/link", Bytes{'d', 'o', 'c', 's', '/', 'n', 'o', 't', 'e', 's', '.', 't', 'x', 't'}},  // its target
        {"/docs/short.bin", {}, "corrupted data: /docs/short.bin: extents end at byte 4096 of 8192"},
        {"/docs/", {}, "not a directory: /docs/"},
        {"/", {}, "not a directory: /"},
        {"/ghost", {}, "file not found: inode OID 99"},
    };
    for (const auto& c : cases) {
        auto bytes = v.read_file(c.path);
        if (c.error) {
            ASSERT_FALSE(bytes) << c.path;
            EXPECT_EQ(bytes.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(bytes) << c.path << ": " << bytes.error().message();
        EXPECT_EQ(*bytes, c.expected) << c.path;
    }
    // 14 is the length of "docs/notes.txt", the stored target less its terminating zero, in both
    // resolve and the listing.
    EXPECT_EQ(v.resolve("/link")->size, 14u);
    EXPECT_EQ(v.list_directory("/")->at(2).size, 14u);

    // By inode, as extraction reads what its walk found: the same bytes and the same errors.
    RecordingSink by_id;
    // One sink serves all four calls. The refused reads add nothing, so its data still equals the
    // path-based read of notes.txt.
    EXPECT_EQ(v.read_inode_to(kNotes, "/docs/notes.txt", by_id).value(), 10000u);
    EXPECT_EQ(by_id.data, sink.data);
    EXPECT_EQ(v.read_inode_to(kShort, "/docs/short.bin", by_id).error().message(),
              "corrupted data: /docs/short.bin: extents end at byte 4096 of 8192");
    // Errors from reads by inode quote the path argument unchanged.
    EXPECT_EQ(v.read_inode_to(kDocs, "/docs", by_id).error().message(), "not a directory: /docs");
    EXPECT_EQ(v.read_inode_to(kGhost, "/ghost", by_id).error().message(), "file not found: inode OID 99");
}

// Each directory is followed at once by its subtree, in listing order. "under" appears with no
// children, and "ghost" is included although its inode is missing.
TEST_P(SampleVolume, walk_is_depth_first_in_tree_order) {
    auto walk = volume_->walk();
    ASSERT_TRUE(walk) << walk.error().message();
    std::vector<std::string> paths;
    for (const auto& w : *walk) paths.push_back(w.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a/b", "/docs", "/docs/notes.txt", "/docs/short.bin",
                                               "/docs/zerofirst.bin", "/docs/holes.bin", "/docs/under", "/link",
                                               "/empty.bin", "/ghost"}));
    // Entry 1 is /a/b, whose size comes from its inode.
    EXPECT_EQ((*walk)[1].entry.size, 5u);
    EXPECT_EQ((*walk)[1].entry.name, "b");
}

// The two parameters are the leaf capacities given to sample_image, named for the reports.
INSTANTIATE_TEST_SUITE_P(Trees, SampleVolume, ::testing::Values(0, 3), [](const auto& info) {
    return info.param == 0 ? std::string("one_leaf") : std::string("two_levels");
});

TEST(Walk, empty_root_and_loops) {
    auto empty = open_image(build_container({.records = {inode_record(2, kDir, 0)}}));
    ASSERT_TRUE(empty);
    // A root with no directory records gives an empty walk and an empty listing, not an error.
    EXPECT_TRUE(empty->walk()->empty());
    EXPECT_TRUE(empty->list_directory("/")->empty());

    // /d lists itself as a subdirectory.
    auto loop =
        open_image(build_container({.records = {inode_record(2, kDir, 0), drec_record(2, "d", 16, kDtDir),
                                                inode_record(16, kDir, 0), drec_record(16, "again", 16, kDtDir)}}));
    ASSERT_TRUE(loop);
    // The walk refuses a directory met a second time and names the path where that happened.
    EXPECT_EQ(loop->walk().error().message(), "corrupted data: directory 16 appears twice in the tree (at /d/again)");
    // Resolution takes one step per component, so four components end after four lookups, however
    // the directories loop.
    EXPECT_EQ(loop->resolve("/d/again/again/again")->id, 16u);  // resolution has its own bound: the path
}

// Names are their stored bytes: two that differ only in bytes that are not UTF-8 are two entries, each
// reached by its own bytes. Two records of one directory with the same bytes would be one path given
// twice: the directory's listing, and with it the walk, is corrupted data, while a lookup takes the first.
TEST(Names, bytes_tell_entries_apart_and_a_repeated_name_is_refused) {
    // "x-\xff" and "x-\xfe" are two entries. The paths are sorted before comparing because only
    // the set of names is checked.
    auto apart = open_image(build_container(
        {.records = {inode_record(2, kDir, 0), drec_record(2, "x-\xff", 16, kDtReg),
                     drec_record(2, "x-\xfe", 17, kDtReg), inode_record(16, kFile, 1), inode_record(17, kFile, 2)}}));
    ASSERT_TRUE(apart);
    auto walk = apart->walk();
    ASSERT_TRUE(walk) << walk.error().message();
    std::vector<std::string> names;
    for (const auto& w : *walk) names.push_back(w.path);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/x-\xfe", "/x-\xff"}));
    EXPECT_EQ(apart->resolve("/x-\xfe")->id, 17u);
    // The UTF-8 bytes of the replacement character find neither entry, so names are matched as
    // stored, not after a lossy conversion.
    EXPECT_EQ(apart->resolve("/x-\xef\xbf\xbd").error().message(), "file not found: x-\xef\xbf\xbd");

    auto twice = open_image(build_container(
        {.records = {inode_record(2, kDir, 0), drec_record(2, "d", 16, kDtDir), inode_record(16, kDir, 0),
                     drec_record(16, "twin", 25, kDtReg), drec_record(16, "twin", 26, kDtReg),
                     inode_record(25, kFile, 1), inode_record(26, kFile, 2)}}));
    ASSERT_TRUE(twice);
    const std::string refused = "corrupted data: directory 16 holds two entries named \"twin\"";
    EXPECT_EQ(twice->walk().error().message(), refused);
    EXPECT_EQ(twice->list_directory("/d").error().message(), refused);
    // Resolution stops at the first "twin", inode 25, while the listing and the walk refuse the
    // directory.
    EXPECT_EQ(twice->resolve("/d/twin")->id, 25u);
}

TEST(FileData, sparse_files_larger_than_the_image_and_failing_sinks) {
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 60;
    // "big" is 2^40 bytes of sparse extent plus one block at 64. "f" reads 8192 bytes from blocks
    // 64 and 65. "huge" is 2^60 bytes that are all sparse.
    Image image = build_container(
        {.records = {inode_record(2, kDir, 0), drec_record(2, "big", 16, kDtReg),
                     inode_record(16, kFile, (std::uint64_t{1} << 40) + 4096),
                     extent_record(16, 0, std::uint64_t{1} << 40, 0),
                     extent_record(16, std::uint64_t{1} << 40, 4096, 64), drec_record(2, "f", 17, kDtReg),
                     inode_record(17, kFile, 8192), extent_record(17, 0, 8192, 64), drec_record(2, "huge", 18, kDtReg),
                     inode_record(18, kFile, kHuge), extent_record(18, 0, kHuge, 0)}});
    // Touching block 65 extends the image to 66 blocks of 4096, 270336 bytes, so f's second block
    // lies inside it.
    image.block(65);
    write_nxsb(image, 0, {});
    auto v = open_image(image);
    ASSERT_TRUE(v);
    // A terabyte of holes and one block of data in a 264 KiB image: streamed, the holes as zeros.
    common::CountingSink counting;
    // The counting sink receives all 2^40 + 4096 bytes, the hole among them, without any buffer of
    // that size.
    EXPECT_EQ(v->read_file_to("/big", counting).value(), (std::uint64_t{1} << 40) + 4096);
    EXPECT_EQ(counting.count(), (std::uint64_t{1} << 40) + 4096);
    EXPECT_EQ(v->list_directory("/")->front().size, (std::uint64_t{1} << 40) + 4096);
    // Into memory it cannot go: the same failure as a disk-image partition too large for memory.
    EXPECT_THROW((void)v->read_file("/huge"), std::bad_alloc);

    // The first write fails. Later writes would be counted in `kept`, and zero runs always
    // succeed.
    class FailingSink final : public common::Sink {
    public:
        std::expected<void, common::IoError> write(std::span<const std::uint8_t> bytes) override {
            if (++calls == 1) return std::unexpected(common::IoError{"No space left on device (os error 28)"});
            kept += bytes.size();
            return {};
        }
        std::expected<void, common::IoError> write_zeros(std::uint64_t) override { return {}; }
        int calls = 0;
        std::size_t kept = 0;
    } failing;
    auto r = v->read_file_to("/f", failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: No space left on device (os error 28)");
    // Nothing is counted after the failure, so reading stops at the first write error, which comes
    // back prefixed "I/O error: ".
    EXPECT_EQ(failing.kept, 0u);
    // The volume stays usable.
    EXPECT_EQ(v->read_file("/f")->size(), 8192u);
}

// Every refusal comes before the first write (sink.writes stays empty). A file whose extents pass
// is read to exactly its inode size.
TEST(FileData, extents_that_cannot_give_the_file_are_refused_before_any_byte) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> extents;  // logical, length, block
        const char* error;                                                             // nullptr: reads
    };
    // A last extent that overshoots is cut to the size: 8192 mapped, 5000 read. Extents past the
    // size are still checked for order, so the third case is refused at 12288. Block 2^62 times
    // 4096 exceeds 64 bits and is still reported as past the end. Five extents of 64 blocks from
    // block 1 each end inside the image at 266240 bytes, yet together they ask for 1310720 bytes,
    // more than 270336.
    const Case cases[] = {
        {"no extents at all", 116, {}, "extents end at byte 0 of 116"},
        {"the last one ends early", 12288, {{0, 4096, 64}, {4096, 4096, 65}}, "extents end at byte 8192 of 12288"},
        {"a hole at the end is data", 8192, {{0, 4096, 64}, {4096, 4096, 0}}, nullptr},
        {"the last one overshoots", 5000, {{0, 8192, 64}}, nullptr},
        {"out of order",
         8192,
         {{4096, 4096, 64}, {0, 4096, 65}},
         "extent at offset 0 overlaps the one before, which ends at 8192"},
        {"overlapping",
         8192,
         {{0, 8192, 64}, {4096, 4096, 65}},
         "extent at offset 4096 overlaps the one before, which ends at 8192"},
        {"preallocated past the end", 4096, {{0, 4096, 64}, {4096, 4096, 65}}, nullptr},
        {"preallocated past the end, then out of order",
         4096,
         {{0, 4096, 64}, {8192, 4096, 65}, {4096, 4096, 66}},
         "extent at offset 4096 overlaps the one before, which ends at 12288"},
        {"outside the image",
         4096,
         {{0, 4096, 5000}},
         "extent at block 5000 runs past the end of the image (270336 bytes)"},
        {"an address past 2^64",
         4096,
         {{0, 4096, std::uint64_t{1} << 62}},
         "extent at block 4611686018427387904 runs past the end of the image (270336 bytes)"},
        {"the same blocks again and again",
         64 * 4096 * 5,
         {{0, 64 * 4096, 1},
          {64 * 4096, 64 * 4096, 1},
          {2 * 64 * 4096, 64 * 4096, 1},
          {3 * 64 * 4096, 64 * 4096, 1},
          {4 * 64 * 4096, 64 * 4096, 1}},
         "extents read more than the image's 270336 bytes"},
    };
    for (const auto& c : cases) {
        std::vector<FsRecord> records = {inode_record(2, kDir, 0), drec_record(2, "f", 16, kDtReg),
                                         inode_record(16, kFile, c.size)};
        for (const auto& [logical, length, block] : c.extents)
            records.push_back(extent_record(16, logical, length, block));
        Image image = build_container({.records = records});
        // As above, the image then reaches block 65, 270336 bytes, the size quoted in the expected
        // errors.
        image.block(65);
        write_nxsb(image, 0, {});
        auto v = open_image(image);
        ASSERT_TRUE(v) << c.what;
        RecordingSink sink;
        auto r = v->read_file_to("/f", sink);
        if (!c.error) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().message();
            EXPECT_EQ(*r, c.size) << c.what;
            EXPECT_EQ(sink.data.size(), c.size) << c.what;
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), std::string("corrupted data: /f: ") + c.error) << c.what;
        EXPECT_TRUE(sink.writes.empty()) << c.what;
    }
}

// Random damage to the metadata blocks of a valid image: every call must end in a value or an error.
TEST(Hostile, damaged_metadata_never_crashes) {
    const Image pristine = sample_image(3);
    // A xorshift generator with a fixed seed, so all 400 rounds damage the same bytes on every
    // run.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        Image image = pristine;
        // One of blocks 0 to 19 is damaged per round. In block 0 only the first 200 bytes are
        // changed.
        const std::uint64_t block = next() % 20;
        for (int k = 0; k < 1 + static_cast<int>(next() % 4); ++k) {
            auto b = image.block(block);
            b[next() % (block == 0 ? 200 : b.size())] = static_cast<std::uint8_t>(next());
        }
        if (block == 0) image.seal(0);  // let the damage past the checksum
        auto v = open_image(image);
        // Images that fail to open are skipped. Those that open are walked, every walked path is
        // read, and fixed paths are listed and read, all with results ignored.
        if (!v) continue;
        ++opened;
        auto walk = v->walk();
        if (walk)
            for (const auto& w : *walk) (void)v->read_file(w.path);
        for (const char* p : {"/", "/docs", "/docs/notes.txt", "/a/b"}) {
            (void)v->list_directory(p);
            (void)v->read_file(p);
        }
    }
    // At least one damaged image must open, or the navigation calls above would never have run.
    EXPECT_GT(opened, 0);
}

}  // namespace
