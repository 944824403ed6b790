// Synthetic volumes that break the format's rules on purpose: every one must end in a named error (or a
// correct answer), never in a loop, a crash or an allocation sized by the image.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "hfsplus/catalog.hpp"
#include "hfsplus/volume.hpp"
#include "synthetic_image.hpp"
#include "test_support.hpp"

namespace {

using namespace hfstest;
using hfsplus::EntryKind;
using hfsplus::HfsPlusError;
using hfsplus::HfsVolume;

// A root folder holding a few files and a folder "a" (id 20) with one file.
VolumeBuilder small_volume() {
    VolumeBuilder v;
    v.add_folder(2, "a", 20);
    v.add_file(20, "inner", FileSpec{.id = 21, .data = v.add_data(pattern(100, 1))});
    for (std::uint32_t i = 0; i < 6; ++i)
        v.add_file(2, fmt::format("f{}", i), FileSpec{.id = 30 + i, .data = v.add_data(pattern(10 + i, 2))});
    return v;
}

// What an operation gave: the error's text, or "ok".
using Operation = std::function<std::string(const HfsVolume&)>;
template <class T>
std::string outcome(const hfsplus::Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
}
Operation walk_op() {
    return [](const HfsVolume& v) { return outcome(v.walk()); };
}
Operation read_op(std::string path) {
    return [path](const HfsVolume& v) { return outcome(v.read_file(path)); };
}
Operation stat_op(std::string path) {
    return [path](const HfsVolume& v) { return outcome(v.stat(path)); };
}
Operation list_op(std::string path) {
    return [path](const HfsVolume& v) { return outcome(v.list_directory(path)); };
}

struct HostileCase {
    const char* name;
    std::function<Bytes()> image;
    Operation operation;
    std::string expected;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Bytes index_loop() {
    VolumeBuilder v = small_volume();
    v.records_per_node = 2;
    Tree catalog = v.catalog_tree();
    // The root index node's first child pointer leads back to the root itself.
    auto& root = catalog.nodes[catalog.header.root];
    Bytes& first = root.records[0];
    const std::size_t at = first.size() - 4;
    first[at] = 0, first[at + 1] = 0, first[at + 2] = static_cast<std::uint8_t>(catalog.header.root >> 8),
    first[at + 3] = static_cast<std::uint8_t>(catalog.header.root);
    return v.build(catalog, v.extents_tree());
}

Bytes index_deeper_than_32_levels() {
    VolumeBuilder v = small_volume();
    Tree catalog = v.catalog_tree();  // header + one leaf (node 1)
    // Forty index nodes, each one level above the next, the last pointing at the leaf: heights stay
    // consistent, so only the depth bound can stop the descent.
    const std::uint32_t first_index = static_cast<std::uint32_t>(catalog.nodes.size());
    for (std::uint32_t i = 0; i < 40; ++i) {
        Node index;
        index.kind = 0x00;
        index.height = static_cast<std::uint8_t>(41 - i);
        const std::uint32_t child = i + 1 < 40 ? first_index + i + 1 : 1;
        index.records.push_back(index_record(catalog_key(0, {}), child));
        catalog.nodes.push_back(index);
    }
    catalog.header.root = first_index;
    catalog.header.total_nodes = static_cast<std::uint32_t>(catalog.nodes.size());
    return v.build(catalog, v.extents_tree());
}

Bytes child_outside_tree() {
    VolumeBuilder v = small_volume();
    v.records_per_node = 2;
    Tree catalog = v.catalog_tree();
    Bytes& last = catalog.nodes[catalog.header.root].records.back();
    last[last.size() - 2] = 0x7F;  // child 0x7Fxx
    return v.build(catalog, v.extents_tree());
}

Bytes leaf_chain_loop() {
    // Only files in the root, so the root's entries run to the end of the leaf chain.
    VolumeBuilder v;
    for (std::uint32_t i = 0; i < 9; ++i) v.add_file(2, fmt::format("f{}", i), FileSpec{.id = 30 + i});
    v.records_per_node = 3;
    Tree catalog = v.catalog_tree();
    catalog.nodes[catalog.header.last_leaf].f_link = catalog.header.first_leaf;
    return v.build(catalog, v.extents_tree());
}

Bytes folder_under_itself() {
    VolumeBuilder v = small_volume();
    v.add_record(20, units("loop"), folder_data(20));
    return v.build();
}

Bytes two_folders_one_id() {
    VolumeBuilder v = small_volume();
    v.add_record(2, units("b"), folder_data(20));
    return v.build();
}

Bytes huge_logical_size() {
    VolumeBuilder v = small_volume();
    v.add_file(2, "huge", FileSpec{.id = 50, .data = {1ull << 62, {{64, 1}}}});
    return v.build();
}

Bytes fork_ends_early() {
    VolumeBuilder v = small_volume();
    Fork fork = v.add_data(pattern(4096, 3));
    fork.logical_size = 10000;
    v.add_file(2, "short", FileSpec{.id = 51, .data = fork});
    return v.build();
}

// A file of ten one-block runs, every other block, the last two in the extents-overflow file.
Fork fragmented(VolumeBuilder& v, const Bytes& bytes, std::uint32_t first_block) {
    Fork fork{bytes.size(), {}};
    for (std::uint32_t i = 0; i < 10; ++i) {
        const std::uint32_t block = first_block + 2 * i;
        v.put_block_bytes(block, Bytes(bytes.begin() + i * 4096,
                                       bytes.begin() + std::min<std::size_t>(bytes.size(), (i + 1) * 4096)));
        fork.extents.push_back({block, 1});
    }
    return fork;
}

Bytes overflow_record_without_blocks() {
    VolumeBuilder v = small_volume();
    Fork fork = fragmented(v, pattern(40000, 4), 200);
    v.add_file(2, "frag",
               FileSpec{.id = 60, .data = {fork.logical_size, {fork.extents.begin(), fork.extents.begin() + 8}}});
    v.add_extent_record(extent_leaf_record(60, 8, {}));
    return v.build();
}

Bytes compressed_file() {
    VolumeBuilder v = small_volume();
    v.add_file(2, "c", FileSpec{.id = 70, .owner_flags = hfsplus::catalog::kOwnerFlagCompressed});
    return v.build();
}

Bytes dangling_hard_link() {
    VolumeBuilder v = small_volume();
    v.add_file(2, "link",
               FileSpec{.id = 71,
                        .file_type = hfsplus::catalog::kHardLinkFileType,
                        .creator = hfsplus::catalog::kHardLinkCreator,
                        .special = 99});
    return v.build();
}

Bytes truncated_data() {
    VolumeBuilder v = small_volume();
    v.add_file(2, "tail", FileSpec{.id = 72, .data = v.add_data(pattern(9000, 5))});
    Bytes image = v.build();
    // erase, not resize: GCC's sanitizer build sees a possible wrap in size() - 4096 and warns.
    image.erase(image.end() - 4096, image.end());
    return image;
}

Bytes folders_nested_too_deep() {
    VolumeBuilder v;
    v.records_per_node = 5;
    // 70 levels of 250-character names: every level is legal, the path is not.
    std::uint32_t parent = 2;
    for (std::uint32_t i = 0; i < 70; ++i) {
        v.add_folder(parent, std::string(249, 'n') + static_cast<char>('a' + i % 26), 100 + i);
        parent = 100 + i;
    }
    return v.build();
}

const HostileCase kHostile[] = {
    {"index_child_is_its_own_parent", index_loop, stat_op("/f3"), "index node"},
    {"index_deeper_than_32_levels", index_deeper_than_32_levels, stat_op("/f3"),
     "invalid B-tree: tree deeper than 32 levels"},
    {"listing_descent_is_bounded_too", index_deeper_than_32_levels, list_op("/a"),
     "invalid B-tree: tree deeper than 32 levels"},
    {"index_child_outside_the_tree", child_outside_tree, stat_op("/f5"), "is outside the tree's"},
    {"leaf_chain_loops_back", leaf_chain_loop, list_op("/"), "invalid B-tree: leaf chain loops back to node"},
    {"folder_listed_under_itself", folder_under_itself, walk_op(),
     "corrupted data: folder 20 appears twice in the tree (at /a/loop)"},
    {"two_folder_records_share_an_id", two_folders_one_id, walk_op(),
     "corrupted data: folder 20 appears twice in the tree"},
    {"logical_size_beyond_the_volume", huge_logical_size, read_op("/huge"),
     "corrupted data: fork size 4611686018427387904 exceeds the volume's"},
    {"fork_runs_end_before_its_size", fork_ends_early, read_op("/short"),
     "corrupted data: fork data ends early: 4096 of 10000 bytes"},
    {"overflow_record_adds_no_blocks", overflow_record_without_blocks, read_op("/frag"),
     "invalid B-tree: overflow extent record of file 60 at block 8 adds no blocks"},
    {"compressed_file_is_unsupported", compressed_file, read_op("/c/"), "unsupported: compressed file: /c/"},
    {"hard_link_to_a_missing_inode", dangling_hard_link, read_op("/link"),
     "corrupted data: hard link /link names a missing iNode99"},
    {"walk_path_longer_than_the_bound", folders_nested_too_deep, walk_op(),
     "corrupted data: path longer than 16384 bytes"},
    {"data_past_the_end_of_the_image", truncated_data, read_op("/tail"), "I/O error: failed to fill whole buffer"},
};

class HostileVolume : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileVolume, fails_with_a_named_error) {
    const HostileCase& c = GetParam();
    HfsVolume volume = open_image(c.image());
    const std::string got = c.operation(volume);
    EXPECT_NE(got.find(c.expected), std::string::npos) << "got: " << got;
    // Nothing is kept between calls: asking again gives the same answer.
    EXPECT_EQ(c.operation(volume), got);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileVolume, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

// A walk lists folder after folder as one operation, keeping the index nodes and the last leaf it read;
// listing each folder on its own reads everything again. Both must give the same entries, also when the
// catalog is deep enough that not every index node is kept, and when a leaf's forward link leads into an
// index node (the listing stops there, and that node must then serve as the index node it is).
std::vector<std::string> walk_by_listings(const HfsVolume& v) {
    std::vector<std::string> out;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        auto listed = v.list_directory(folder.empty() ? "/" : folder);
        if (!listed) return {listed.error().message()};
        for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
            if (it->kind == EntryKind::Directory) pending.push_back(folder + "/" + it->name);
        }
        for (const auto& e : *listed) out.push_back(folder + "/" + e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(WalkNodes, a_walk_lists_what_separate_listings_list) {
    VolumeBuilder v;
    v.records_per_node = 2;  // about 120 leaves under some 120 index nodes: more than an operation keeps
    v.data_start = 1024;
    for (std::uint32_t f = 0; f < 12; ++f) {
        const std::uint32_t folder = 100 + f;
        v.add_folder(2, fmt::format("d{:02}", f), folder);
        for (std::uint32_t i = 0; i < 18; ++i)
            v.add_file(folder, fmt::format("f{:02}", i), FileSpec{.id = 1000 + 100 * f + i});
    }
    const Bytes plain = v.build();
    Tree catalog = v.catalog_tree();
    // A leaf in the middle of the chain links to the root index node instead of its neighbour.
    Node& middle =
        catalog.nodes[catalog.header.first_leaf + (catalog.header.last_leaf - catalog.header.first_leaf) / 2];
    ASSERT_EQ(middle.kind, 0xFF);
    middle.f_link = catalog.header.root;
    const Bytes relinked = v.build(catalog, v.extents_tree());

    for (const Bytes* image : {&plain, &relinked}) {
        const HfsVolume volume = open_image(*image);
        auto walk = volume.walk();
        ASSERT_TRUE(walk) << walk.error().message();
        std::vector<std::string> walked;
        for (const auto& w : *walk) walked.push_back(w.path);
        std::sort(walked.begin(), walked.end());
        EXPECT_EQ(walked, walk_by_listings(volume));
        if (image == &plain) EXPECT_EQ(walked.size(), 12u * 19u);
        else EXPECT_LT(walked.size(), 12u * 19u);  // the relinked chain ends a folder's listing early
    }
}

TEST(HostileVolumeDetails, refused_reads_leave_stat_and_listing_working) {
    HfsVolume volume = open_image(huge_logical_size());
    auto st = volume.stat("/huge");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 1ull << 62);
    HfsVolume compressed = open_image(compressed_file());
    auto listed = compressed.list_directory("/");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 8u);
    EXPECT_TRUE(compressed.stat("/c"));
    auto err = compressed.read_file("/c");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind, HfsPlusError::Kind::Unsupported);
}

TEST(OverflowExtents, file_and_catalog_runs_continue_in_the_overflow_file) {
    VolumeBuilder v;
    // More catalog nodes than eight runs hold: runs 9 on are found under file id 4.
    v.scatter_catalog = true;
    v.records_per_node = 2;
    v.data_start = 128;
    const Bytes big = pattern(40000, 9);
    Fork fork = fragmented(v, big, 300);
    v.add_file(2, "frag",
               FileSpec{.id = 60, .data = {fork.logical_size, {fork.extents.begin(), fork.extents.begin() + 8}}});
    v.add_extent_record(extent_leaf_record(60, 8, {fork.extents.begin() + 8, fork.extents.end()}));
    // Another fork type under the same key must not be taken for the data fork.
    Bytes resource = extent_leaf_record(60, 8, {{1, 1}});
    resource[2] = 0xFF;
    v.add_extent_record(resource);
    for (std::uint32_t i = 0; i < 14; ++i)
        v.add_file(2, fmt::format("g{:02}", i), FileSpec{.id = 80 + i, .data = v.add_data(pattern(i, 7))});
    ASSERT_GT(v.catalog_tree().nodes.size(), 8u);

    HfsVolume volume = open_image(v.build());
    EXPECT_GT(volume.catalog_header().extents.size(), 8u);
    auto walk = volume.walk();
    ASSERT_TRUE(walk) << walk.error().message();
    EXPECT_EQ(walk->size(), 15u);
    auto bytes = volume.read_file("/frag");
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_TRUE(*bytes == big);
    auto last = volume.read_file("/g13");
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_TRUE(*last == pattern(13, 7));
}

TEST(HardLinks, read_list_and_stat_follow_the_inode_file) {
    VolumeBuilder v = small_volume();
    const std::u16string private_name(hfsplus::kPrivateDataFolderName);
    v.add_record(2, {private_name.begin(), private_name.end()}, folder_data(16, 0));
    v.add_record(16, {}, thread_data(true, 2, {private_name.begin(), private_name.end()}));
    v.add_file(16, "iNode77", FileSpec{.id = 77, .data = v.add_data(pattern(12, 8))});
    for (const char* name : {"one", "two"})
        v.add_file(2, name,
                   FileSpec{.id = name[0] == 'o' ? 90u : 91u,
                            .mode = 0,
                            .file_type = hfsplus::catalog::kHardLinkFileType,
                            .creator = hfsplus::catalog::kHardLinkCreator,
                            .special = 77});
    HfsVolume volume = open_image(v.build());
    auto one = volume.read_file("/one");
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_TRUE(*one == pattern(12, 8));
    EXPECT_EQ(*volume.read_file("/two"), *one);
    auto st = volume.stat("/two");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 12u);
    EXPECT_EQ(st->id, 77u);
    auto listed = volume.list_directory("/");
    ASSERT_TRUE(listed);
    for (const auto& e : *listed)
        if (e.name == "one") {
            EXPECT_EQ(e.size, 12u);
        }
    // The private folder itself sorts last (U+0000 compares as 0xFFFF) and keeps its NULs.
    EXPECT_EQ(listed->back().name, std::string("\0\0\0\0HFS+ Private Data", 21));
}

TEST(Names, nul_and_slash_in_stored_names_round_trip_through_paths) {
    VolumeBuilder v = small_volume();
    v.add_file(2, std::string_view("nul\0in", 6), FileSpec{.id = 95, .data = v.add_data(pattern(3, 1))});
    v.add_file(2, "x/y", FileSpec{.id = 96, .data = v.add_data(pattern(4, 1))});
    HfsVolume volume = open_image(v.build());
    auto walk = volume.walk();
    ASSERT_TRUE(walk);
    std::vector<std::string> paths;
    for (const auto& w : *walk) paths.push_back(w.path);
    const std::string nul_path("/nul\0in", 7);
    EXPECT_NE(std::find(paths.begin(), paths.end(), nul_path), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/x:y"), paths.end());
    EXPECT_EQ(volume.read_file(nul_path)->size(), 3u);
    EXPECT_EQ(volume.read_file("/x:y")->size(), 4u);
    EXPECT_FALSE(*volume.exists("/nul"));
}

// Units are what tell names apart: an unpaired surrogate keeps its own text (generalised UTF-8) and is
// looked up by it. Two records of one folder with the same units would be one path given twice: the
// folder's listing, and with it the walk, is corrupted data.
TEST(Names, unpaired_surrogates_stay_apart_and_a_repeated_name_is_refused) {
    VolumeBuilder apart = small_volume();
    apart.add_record(2, {'a', 'a', 0xD800}, file_data(FileSpec{.id = 97, .data = apart.add_data(pattern(5, 1))}));
    apart.add_record(2, {'a', 'a', 0xDC00}, file_data(FileSpec{.id = 98, .data = apart.add_data(pattern(6, 1))}));
    HfsVolume volume = open_image(apart.build());
    auto listed = volume.list_directory("/");
    ASSERT_TRUE(listed) << listed.error().message();
    const std::vector<std::string> names = names_of(*listed);
    for (const std::string name : {"aa\xED\xA0\x80", "aa\xED\xB0\x80"})
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    EXPECT_EQ(volume.read_file("/aa\xED\xA0\x80")->size(), 5u);
    EXPECT_EQ(volume.read_file("/aa\xED\xB0\x80")->size(), 6u);
    EXPECT_FALSE(*volume.exists("/aa\xEF\xBF\xBD"));

    VolumeBuilder twice = small_volume();
    twice.add_file(2, "twin", FileSpec{.id = 97});
    twice.add_file(2, "twin", FileSpec{.id = 98});
    HfsVolume refused = open_image(twice.build());
    const std::string text = "corrupted data: folder 2 holds two entries named \"twin\"";
    EXPECT_EQ(refused.walk().error().message(), text);
    EXPECT_EQ(refused.list_directory("/").error().message(), text);
}

TEST(Hfsx, key_compare_type_chooses_the_name_order) {
    for (std::uint8_t kct : {hfsplus::catalog::kCaseFoldingCompare, hfsplus::catalog::kBinaryCompare}) {
        VolumeBuilder v = small_volume();
        v.signature = 0x4858;
        v.version = 5;
        v.key_compare_type = kct;
        HfsVolume volume = open_image(v.build());
        EXPECT_TRUE(volume.header().is_hfsx);
        auto upper = volume.exists("/F3");
        ASSERT_TRUE(upper);
        EXPECT_EQ(*upper, kct == hfsplus::catalog::kCaseFoldingCompare) << fmt::format("{:#x}", kct);
        EXPECT_TRUE(*volume.exists("/f3"));
    }
}

TEST(BlockSize, two_gib_blocks_are_read_in_bounded_pieces) {
    // Everything lives in block 0 of 2 GiB: catalog node 0 (header) and node 1 (leaf) in the first
    // 1024 bytes, the volume header at 1024. Both tree forks name block 0; the extents tree is never
    // searched because every fork fits in its inline runs.
    constexpr std::uint32_t kBlock = 0x80000000u;
    constexpr std::size_t kNode = 512;
    Node leaf;
    leaf.records.push_back(join(catalog_key(1, units("v")), folder_data(2)));
    leaf.records.push_back(join(catalog_key(2, {}), thread_data(true, 1, units("v"))));
    leaf.records.push_back(join(catalog_key(2, units("f")), file_data(FileSpec{.id = 20, .data = {100, {{0, 1}}}})));
    TreeHeaderFields header{
        .depth = 1, .root = 1, .leaf_records = 3, .first_leaf = 1, .last_leaf = 1, .total_nodes = 2};
    Bytes image = encode_header_node(header, kNode);
    Bytes leaf_bytes = encode_node(leaf, kNode);
    image.insert(image.end(), leaf_bytes.begin(), leaf_bytes.end());
    image.resize(1536, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    image[1024] = 0x48, image[1025] = 0x2B, image[1027] = 4;
    put32(1024 + 40, kBlock);
    put32(1024 + 44, 1);
    for (std::size_t fork : {192u, 272u}) {
        put32(1024 + fork + 4, 1024);  // logical size (low word)
        put32(1024 + fork + 16, 0);
        put32(1024 + fork + 20, 1);
    }
    HfsVolume volume = open_image(image);
    auto bytes = volume.read_file("/f");
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), image.begin()));

    // A fork that needs the whole first block is more than the image holds: refused before reading.
    Bytes big = image;
    const std::size_t record = 14 + leaf.records[0].size() + leaf.records[1].size();
    const std::size_t data_fork = record + catalog_key(2, units("f")).size() + 88;
    for (int i = 0; i < 8; ++i) big[kNode + data_fork + i] = i == 4 ? 0x80 : 0;  // 2 GiB
    HfsVolume refused = open_image(big);
    auto err = refused.read_file("/f");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "corrupted data: fork size 2147483648 exceeds the volume's 1536 bytes");
}

}  // namespace
