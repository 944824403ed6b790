// Directory hard links, forks that name the same blocks, and the records a walk cannot turn into paths.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "hfsplus/catalog.hpp"
#include "hfsplus/volume.hpp"
#include "synthetic_image.hpp"
#include "test_support.hpp"

namespace {

using namespace hfstest;
using hfsplus::EntryKind;
using hfsplus::HfsPlusError;
using hfsplus::HfsVolume;

// linked_backups, with a file "own" of b2's own beside its link.
VolumeBuilder two_backups() {
    VolumeBuilder v = linked_backups(5000, 70);
    v.add_file(41, "own", FileSpec{.id = 52, .data = v.add_data(pattern(9, 3))});
    return v;
}

TEST(DirectoryLinks, list_stat_and_read_the_linked_directory_under_each_name) {
    HfsVolume volume = open_image(two_backups().build());
    // Each name is tried once absolute and once relative with a trailing slash, so path resolution
    // must accept both forms and reach the same linked directory.
    for (const char* base : {"/b1/shared", "b2/shared/"}) {
        auto listed = volume.list_directory(base);
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"inner", "sub"}));
        auto st = volume.stat(base);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(st->kind, EntryKind::Directory);
        // The id reported under either link name is 30, the linked directory's own id, not the
        // link record's id; a directory reports size 0.
        EXPECT_EQ(st->id, 30u);
        EXPECT_EQ(st->size, 0u);
    }
    // Reading a file two levels below the second link checks that resolution keeps going through
    // the link into the linked directory's subfolders.
    auto deep = volume.read_file("/b2/shared/sub/deep");
    ASSERT_TRUE(deep) << deep.error().message();
    EXPECT_TRUE(*deep == pattern(70, 2));
    // A link to a directory resolves to the directory, so reading it as a file fails with
    // NotADirectory instead of returning the link record's own bytes.
    auto as_file = volume.read_file("/b1/shared");
    ASSERT_FALSE(as_file);
    EXPECT_EQ(as_file.error().kind, HfsPlusError::Kind::NotADirectory);
    // b1 holds only the link, and the listing reports it already resolved: kind Directory and id
    // 30.
    auto b1 = volume.list_directory("/b1");
    ASSERT_TRUE(b1);
    ASSERT_EQ(b1->size(), 1u);
    EXPECT_EQ((*b1)[0].kind, EntryKind::Directory);
    EXPECT_EQ((*b1)[0].id, 30u);
}

TEST(DirectoryLinks, walk_gives_the_children_under_every_link_path) {
    // The walk must visit the private folder's dir_30 under its real path and then repeat dir_30's
    // contents under each link path.
    HfsVolume volume = open_image(two_backups().build());
    auto walk = volume.walk();
    ASSERT_TRUE(walk) << walk.error().message();
    std::map<std::string, EntryKind> paths;
    for (const auto& w : *walk) paths[w.path] = w.entry.kind;
    const std::string priv = std::string("/") + kPrivateDirFolder;
    const std::map<std::string, EntryKind> expected{
        {priv, EntryKind::Directory},
        {priv + "/dir_30", EntryKind::Directory},
        {priv + "/dir_30/inner", EntryKind::File},
        {priv + "/dir_30/sub", EntryKind::Directory},
        {priv + "/dir_30/sub/deep", EntryKind::File},
        {"/b1", EntryKind::Directory},
        {"/b1/shared", EntryKind::Directory},
        {"/b1/shared/inner", EntryKind::File},
        {"/b1/shared/sub", EntryKind::Directory},
        {"/b1/shared/sub/deep", EntryKind::File},
        {"/b2", EntryKind::Directory},
        {"/b2/own", EntryKind::File},
        {"/b2/shared", EntryKind::Directory},
        {"/b2/shared/inner", EntryKind::File},
        {"/b2/shared/sub", EntryKind::Directory},
        {"/b2/shared/sub/deep", EntryKind::File},
    };
    // The map would merge repeated paths, so the size check on the next line is what catches a
    // path the walk yielded twice.
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(walk->size(), expected.size());
    // Pre-order: every directory right before its contents.
    for (std::size_t i = 0; i + 1 < walk->size(); ++i) {
        // Only /b1/shared is checked: the entry right after it must be its first child, inner, not
        // the next sibling of the link.
        if ((*walk)[i].path == "/b1/shared") {
            EXPECT_EQ((*walk)[i + 1].path, "/b1/shared/inner");
        }
    }
}

// A link reached before the private folder is walked: the folder met again there is the link's.
TEST(DirectoryLinks, a_link_walked_before_its_directory_is_no_duplicate_folder) {
    VolumeBuilder v = two_backups();
    // "#first" sorts before the private folder and before b1 in the root, so this link is met
    // before dir_30 under its own path. 20 = the 16 earlier paths plus /#first and its inner, sub
    // and sub/deep.
    v.add_file(2, "#first", directory_link(53, 30));
    HfsVolume volume = open_image(v.build());
    auto walk = volume.walk();
    ASSERT_TRUE(walk) << walk.error().message();
    EXPECT_EQ(walk->size(), 20u);
    // The walk order shows the link's contents come straight after it, even though dir_30 itself
    // has not been walked yet.
    EXPECT_EQ((*walk)[0].path, "/#first");
    EXPECT_EQ((*walk)[1].path, "/#first/inner");
}

// dir_30 holds 20 files and two links to dir_31, which holds the same and links to dir_32, and so on:
// each level doubles the tree below it.
Bytes doubling_links(std::uint32_t levels) {
    VolumeBuilder v;
    // Twelve records per node spreads the many records over several B-tree nodes, so the walk
    // crosses node boundaries.
    v.records_per_node = 12;
    v.data_start = 1024;
    v.add_folder(2, kPrivateDirFolder, 16);
    std::uint32_t next_id = 1000;
    // Under "top", dir_30 is met once, dir_31 twice (via x and y), dir_32 four times, and so on.
    // At 24 levels the deepest level would be met 2^23 times, so the walk must stop before
    // expanding all of it.
    for (std::uint32_t level = 0; level < levels; ++level) {
        const std::uint32_t dir = 30 + level;
        v.add_folder(16, fmt::format("dir_{}", dir), dir);
        // Ids for files and links come from one counter starting at 1000, so they never collide
        // with the folder ids 30 and up.
        for (int i = 0; i < 20; ++i) v.add_file(dir, fmt::format("f{:02}", i), FileSpec{.id = next_id++});
        // The last level gets no links, which ends the chain.
        if (level + 1 < levels)
            for (const char* name : {"x", "y"}) v.add_file(dir, name, directory_link(next_id++, dir + 1));
    }
    v.add_file(2, "top", directory_link(next_id++, 30));
    return v.build();
}

template <class T>
std::string message_of(const hfsplus::Result<T>& r) {
    return r ? "ok" : r.error().message();
}

std::string walk_op(const HfsVolume& v) { return message_of(v.walk()); }
std::string walk_records_op(const HfsVolume& v) { return message_of(v.walk_records()); }

// One malformed-image case: the test name, a builder for the image, the operation to run on it,
// and a substring its error message must contain.
struct Hostile {
    const char* name;
    std::function<Bytes()> image;
    std::function<std::string(const HfsVolume&)> operation;
    const char* expected;
};

Bytes missing_directory() {
    VolumeBuilder v = two_backups();
    // Folder 40 is b1, as the expected messages "b1/gone" show; the link targets id 99, which has
    // no folder.
    v.add_file(40, "gone", directory_link(54, 99));
    return v.build();
}

Bytes no_private_folder() {
    VolumeBuilder v;
    // Without a private folder, the link's target dir_30 cannot be found even though the link
    // record itself is well formed.
    v.add_file(2, "link", directory_link(54, 30));
    return v.build();
}

Bytes link_into_itself() {
    VolumeBuilder v = two_backups();
    // Folder 32 is dir_30/sub, per the expected message, so this link leads from inside dir_30
    // back to dir_30 and forms a cycle.
    v.add_file(32, "up", directory_link(54, 30));
    return v.build();
}

// A resource fork that overlaps the tail of another file's data fork by one block.
Bytes resource_fork_overlaps_data() {
    VolumeBuilder v;
    // The data fork takes three blocks. b's resource fork names the third of them, start + 2,
    // which the expected message gives as block 66.
    const Fork data = v.add_data(pattern(3 * 4096, 5));
    v.add_file(2, "a", FileSpec{.id = 100, .data = data});
    v.add_file(2, "b", FileSpec{.id = 101, .resource = {4096, {{data.extents[0].start + 2, 1}}}});
    return v.build();
}

Bytes one_file_reads_its_blocks_twice() {
    VolumeBuilder v;
    const Fork data = v.add_data(pattern(2 * 4096, 6));
    // One two-block run listed twice, with a logical size of four blocks: a single fork reads its
    // own blocks twice.
    v.add_file(2, "twice", FileSpec{.id = 100, .data = {4 * 4096, {data.extents[0], data.extents[0]}}});
    return v.build();
}

Bytes empty_file_name() {
    VolumeBuilder v;
    v.add_file(2, "a", FileSpec{.id = 100, .data = v.add_data(pattern(10, 7))});
    // The empty name is only rejected by walk_records, which reports the entry by id and parent
    // folder because there is no name to print.
    v.add_file(2, "", FileSpec{.id = 101, .data = v.add_data(pattern(10, 8))});
    return v.build();
}

// The expected texts are matched as substrings, so some include the "corrupted data: " prefix and
// others do not. The three missing-link messages differ: the walk and the listing name the link
// "gone", while stat names it by the path it was given.
const Hostile kHostile[] = {
    {"link_to_a_missing_directory", missing_directory, walk_op,
     "corrupted data: directory hard link gone names a missing dir_99"},
    {"listing_a_link_to_a_missing_directory", missing_directory,
     [](const HfsVolume& v) { return message_of(v.list_directory("/b1")); },
     "directory hard link gone names a missing dir_99"},
    {"resolving_a_link_to_a_missing_directory", missing_directory,
     [](const HfsVolume& v) { return message_of(v.stat("/b1/gone")); },
     "directory hard link b1/gone names a missing dir_99"},
    {"link_without_a_private_folder", no_private_folder,
     [](const HfsVolume& v) { return message_of(v.list_directory("/link/x")); },
     "directory hard link link names a missing dir_30"},
    {"link_into_its_own_directory", link_into_itself, walk_op,
     "directory hard link /.HFS+ Private Directory Data\r/dir_30/sub/up leads back to its ancestor folder 30"},
    {"links_that_double_the_tree", [] { return doubling_links(24); }, walk_op,
     "directory hard links repeat the tree past"},
    {"resource_fork_over_a_data_fork", resource_fork_overlaps_data, walk_op,
     "extents of /b (blocks 66 to 66) overlap those of file 100"},
    {"one_fork_reads_its_blocks_twice", one_file_reads_its_blocks_twice, walk_op,
     "extents of /twice read blocks 64 to 65 twice"},
    {"file_with_an_empty_name", empty_file_name, walk_records_op, "entry 101 of folder 2 has an empty name"},
};

class HostileLinks : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileLinks, fail_with_a_named_error) {
    const Hostile& c = GetParam();
    // The image must open; every failure checked here comes from the operation run afterwards.
    HfsVolume volume = open_image(c.image());
    const std::string got = c.operation(volume);
    // On a mismatch the whole message is printed, so the new wording is visible.
    EXPECT_NE(got.find(c.expected), std::string::npos) << "got: " << got;
}

// gtest takes each case's name as the test name, so names must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostileLinks, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// File records whose forks name blocks that another fork names too. The same fork under two records
// (runs and logical size equal, a fork of the same kind) is one file's data under two names; any other
// sharing is refused.
struct Sharing {
    // Unlike Hostile, error here is compared by equality after the "corrupted data: " prefix.
    const char* name;
    std::function<Bytes()> image;
    const char* error;  // the walk's error; null when the walk succeeds
    // For a walk that succeeds, every file's path -> the file whose data it shares (0: its own).
    std::map<std::string, std::uint32_t> shares;
};

// `blocks` blocks of fresh data, as one run each.
Fork one_run_per_block(VolumeBuilder& v, std::uint32_t blocks, std::uint8_t seed) {
    // add_data yields one run starting at extents[0].start. The fork is rebuilt as blocks
    // one-block runs, so ten blocks need more runs than an HFS+ fork record holds inline (eight).
    Fork fork = v.add_data(pattern(blocks * 4096, seed));
    const std::uint32_t first = fork.extents[0].start;
    fork.extents.clear();
    for (std::uint32_t i = 0; i < blocks; ++i) fork.extents.push_back({first + i, 1});
    return fork;
}

// Files a (100) and b (101) whose data forks run through the overflow file, with the same runs up to the
// eighth and from the ninth on either the same or, for b, two other blocks.
Bytes through_the_overflow_file(bool same_tail) {
    VolumeBuilder v;
    const Fork fork = one_run_per_block(v, 10, 3);
    // Two more blocks, used as b's alternative tail.
    const std::uint32_t other = v.add_data(pattern(2 * 4096, 4)).extents[0].start;
    const std::vector<Extent> inline_runs(fork.extents.begin(), fork.extents.begin() + 8);
    const std::vector<Extent> tail(fork.extents.begin() + 8, fork.extents.end());
    const std::vector<Extent> other_tail{{other, 1}, {other + 1, 1}};
    // Both files get the same eight inline runs. Only b's overflow record changes with same_tail,
    // so a mismatch appears only past the inline runs.
    for (std::uint32_t id : {100u, 101u}) {
        v.add_file(2, id == 100 ? "a" : "b", FileSpec{.id = id, .data = {fork.logical_size, inline_runs}});
        v.add_extent_record(extent_leaf_record(id, 8, same_tail || id == 100 ? tail : other_tail));
    }
    return v.build();
}

// What b is given, from a's data and resource forks.
using SecondFile = FileSpec (*)(const Fork& data, const Fork& resource, VolumeBuilder& v);

// Files a (100), with a data and a resource fork, and b (101).
Bytes pair(SecondFile b_of) {
    VolumeBuilder v;
    // 3 * 4096 - 100 = 12188 bytes fills three blocks (64 to 66 in the messages below), and 5000
    // bytes fills two (67 and 68).
    const Fork data = v.add_data(pattern(3 * 4096 - 100, 5));
    const Fork resource = v.add_data(pattern(5000, 6));
    v.add_file(2, "a", FileSpec{.id = 100, .data = data, .resource = resource});
    FileSpec b = b_of(data, resource, v);
    // The id is set after b_of returns, so the functions passed in need not set it.
    b.id = 101;
    v.add_file(2, "b", b);
    return v.build();
}

// `count` blocks of `fork`'s first run from its block `skip` on, as a fork of `size` bytes.
Fork blocks_of(const Fork& fork, std::uint32_t skip, std::uint32_t count, std::uint64_t size) {
    // Only the fork's first run is used, so skip + count must stay within it.
    return {size, {{fork.extents[0].start + skip, count}}};
}

Bytes twenty_records_of_one_fork() {
    VolumeBuilder v;
    // Twenty records of one fork span several leaf nodes, so sharing must be recognised across
    // node boundaries.
    v.records_per_node = 12;
    const Fork fork = v.add_data(pattern(64 * 4096, 4));
    // Each record names every run of the same 64-block fork with the same size, so each is the
    // same fork.
    for (std::uint32_t i = 0; i < 20; ++i)
        v.add_file(2, fmt::format("f{:02}", i), FileSpec{.id = 100 + i, .data = fork});
    return v.build();
}

std::map<std::string, std::uint32_t> twenty_records_share_the_first() {
    // The first record met keeps its data (0) and each later one points at file 100.
    std::map<std::string, std::uint32_t> m{{"/f00", 0}};
    for (int i = 1; i < 20; ++i) m[fmt::format("/f{:02}", i)] = 100;
    return m;
}

// e0 and e1 are empty, and list the same block; e2 lists none.
Bytes empty_files_naming_one_extent() {
    VolumeBuilder v;
    const Fork fork = v.add_data(pattern(4096, 8));
    // Both have logical size 0 with the same run listed. The expected shares of 0 for both show an
    // empty fork counts as no data and is neither shared nor refused.
    v.add_file(2, "e0", FileSpec{.id = 100, .data = {0, fork.extents}});
    v.add_file(2, "e1", FileSpec{.id = 101, .data = {0, fork.extents}});
    v.add_file(2, "e2", FileSpec{.id = 102});
    return v.build();
}

// x, in the directory of two directory hard links, has #a's data.
Bytes a_file_below_directory_links() {
    VolumeBuilder v = linked_backups(100, 200);
    const Fork fork = v.add_data(pattern(9000, 9));
    v.add_file(2, "#a", FileSpec{.id = 60, .data = fork});
    // x lies in dir_30, the directory both links name, so it is met under three paths.
    v.add_file(30, "x", FileSpec{.id = 61, .data = fork});
    return v.build();
}

// x is met under three paths (its directory's and the two links'); it shares #a's data under each.
std::map<std::string, std::uint32_t> x_shares_under_every_path() {
    std::map<std::string, std::uint32_t> m{{"/#a", 0}};
    // inner and sub/deep also appear under all three paths but share nothing: one record met again
    // through a link is not counted as sharing with itself.
    for (const std::string& dir :
         {std::string("/") + kPrivateDirFolder + "/dir_30", std::string("/b1/shared"), std::string("/b2/shared")}) {
        m[dir + "/x"] = 60;
        m[dir + "/inner"] = 0;
        m[dir + "/sub/deep"] = 0;
    }
    return m;
}

Bytes one_file_whose_two_forks_are_the_same() {
    VolumeBuilder v;
    const Fork fork = v.add_data(pattern(4096, 3));
    // Data and resource fork of one record are identical; the same fork in two kinds is refused,
    // here as reading block 64 twice.
    v.add_file(2, "a", FileSpec{.id = 100, .data = fork, .resource = fork});
    return v.build();
}

Bytes runs_in_another_order() {
    VolumeBuilder v;
    const Fork fork = one_run_per_block(v, 2, 3);
    v.add_file(2, "a", FileSpec{.id = 100, .data = fork});
    // Same blocks and size, but the runs swapped: b's first run is block 65, the first block found
    // overlapping.
    v.add_file(2, "b", FileSpec{.id = 101, .data = {fork.logical_size, {fork.extents[1], fork.extents[0]}}});
    return v.build();
}

FileSpec both_forks(const Fork& d, const Fork& r, VolumeBuilder&) { return {.data = d, .resource = r}; }
FileSpec the_data_and_a_resource_of_its_own(const Fork& d, const Fork&, VolumeBuilder& v) {
    return {.data = d, .resource = v.add_data(pattern(10, 7))};
}
FileSpec the_resource_fork_only(const Fork&, const Fork& r, VolumeBuilder&) { return {.resource = r}; }
// 8192 bytes over blocks 64 and 65: a prefix of a's data fork, not the same fork.
FileSpec the_first_two_blocks(const Fork& d, const Fork&, VolumeBuilder&) { return {.data = blocks_of(d, 0, 2, 8192)}; }
FileSpec the_runs_with_another_size(const Fork& d, const Fork&, VolumeBuilder&) {
    // Same runs, one byte shorter: differing logical sizes make it a different fork, so it is
    // refused.
    return {.data = {d.logical_size - 1, d.extents}};
}
// Blocks 65 to 67 start one block late and run into block 67, the start of a's resource fork.
FileSpec one_block_later(const Fork& d, const Fork&, VolumeBuilder&) { return {.data = blocks_of(d, 1, 3, 3 * 4096)}; }
FileSpec the_data_as_resource_fork(const Fork& d, const Fork&, VolumeBuilder&) { return {.resource = d}; }
FileSpec the_resource_as_data_fork(const Fork&, const Fork& r, VolumeBuilder&) { return {.data = r}; }
// The same data, and a resource fork that reads a block of it.
FileSpec the_data_and_a_resource_over_it(const Fork& d, const Fork&, VolumeBuilder&) {
    // The data fork matches a's and is accepted as shared, but the 10-byte resource fork reads
    // block 66 of that data, which is refused.
    return {.data = d, .resource = blocks_of(d, 2, 1, 10)};
}

const Sharing kSharing[] = {
    {"twenty_records_of_one_fork", twenty_records_of_one_fork, nullptr, twenty_records_share_the_first()},
    {"same_runs_through_the_overflow_file",
     [] { return through_the_overflow_file(true); },
     nullptr,
     {{"/a", 0}, {"/b", 100}}},
    {"both_forks_the_same", [] { return pair(both_forks); }, nullptr, {{"/a", 0}, {"/b", 100}}},
    {"the_same_data_with_a_resource_fork_of_its_own",
     [] { return pair(the_data_and_a_resource_of_its_own); },
     nullptr,
     {{"/a", 0}, {"/b", 100}}},
    // Extraction writes data forks only: b's data is its own (and empty).
    {"only_the_resource_fork_the_same", [] { return pair(the_resource_fork_only); }, nullptr, {{"/a", 0}, {"/b", 0}}},
    {"empty_files_naming_one_extent", empty_files_naming_one_extent, nullptr, {{"/e0", 0}, {"/e1", 0}, {"/e2", 0}}},
    {"a_file_below_directory_links", a_file_below_directory_links, nullptr, x_shares_under_every_path()},

    {"overflow_runs_that_differ",
     [] { return through_the_overflow_file(false); },
     "extents of /b (blocks 64 to 64) overlap those of file 100",
     {}},
    {"the_first_blocks_of_a_fork",
     [] { return pair(the_first_two_blocks); },
     "extents of /b (blocks 64 to 65) overlap those of file 100",
     {}},
    {"the_same_runs_with_another_size",
     [] { return pair(the_runs_with_another_size); },
     "extents of /b (blocks 64 to 66) overlap those of file 100",
     {}},
    {"runs_one_block_later",
     [] { return pair(one_block_later); },
     "extents of /b (blocks 65 to 67) overlap those of file 100",
     {}},
    {"the_same_runs_in_another_order",
     runs_in_another_order,
     "extents of /b (blocks 65 to 65) overlap those of file 100",
     {}},
    {"a_resource_fork_with_the_runs_of_a_data_fork",
     [] { return pair(the_data_as_resource_fork); },
     "extents of /b (blocks 64 to 66) overlap those of file 100",
     {}},
    {"a_data_fork_with_the_runs_of_a_resource_fork",
     [] { return pair(the_resource_as_data_fork); },
     "extents of /b (blocks 67 to 68) overlap those of file 100",
     {}},
    {"a_second_record_whose_resource_fork_reads_the_data",
     [] { return pair(the_data_and_a_resource_over_it); },
     "extents of /b (blocks 66 to 66) overlap those of file 100",
     {}},
    {"one_file_whose_two_forks_are_the_same",
     one_file_whose_two_forks_are_the_same,
     "extents of /a read blocks 64 to 64 twice",
     {}},
};

// gtest prints parameters through PrintTo when a case fails; this prints only the name instead of
// the struct's function objects.
void PrintTo(const Sharing& c, std::ostream* out) { *out << c.name; }

class SharedForks : public ::testing::TestWithParam<Sharing> {};

TEST_P(SharedForks, are_one_file_when_the_same_and_refused_otherwise) {
    const Sharing& c = GetParam();
    // Both walks run on one volume, and any failure below is reported for the case name from
    // PrintTo.
    HfsVolume volume = open_image(c.image());
    auto records = volume.walk_records();
    auto walk = volume.walk();
    // On failure, both walks must fail with exactly the same message.
    if (c.error) {
        ASSERT_FALSE(records);
        EXPECT_EQ(records.error().message(), std::string("corrupted data: ") + c.error);
        ASSERT_FALSE(walk);
        EXPECT_EQ(walk.error().message(), records.error().message());
        return;
    }
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_TRUE(walk) << walk.error().message();
    // On success, both walks must yield the same paths in the same order, checked pair by pair
    // below.
    ASSERT_EQ(walk->size(), records->size());
    std::map<std::string, std::uint32_t> shares;
    for (std::size_t i = 0; i < records->size(); ++i) {
        const hfsplus::WalkRecord& r = (*records)[i];
        EXPECT_EQ((*walk)[i].path, r.path);
        // Directories and entries without a file record carry no fork and are left out of the
        // shares map.
        if (!r.entry.file || r.entry.kind == EntryKind::Directory) continue;
        shares[r.path] = r.entry.shares_data_of.value_or(0);
        // A record must never be reported as sharing data with itself.
        EXPECT_NE(r.entry.shares_data_of, r.entry.file->file_id) << r.path;
        // Each name reads its bytes, by path and from the walk's record.
        auto by_path = volume.read_file(r.path);
        ASSERT_TRUE(by_path) << r.path << ": " << by_path.error().message();
        // read_file's length must equal the size the walk reported for that path.
        EXPECT_EQ(by_path->size(), r.entry.size) << r.path;
        Bytes from_record;
        common::VectorSink sink(from_record);
        // read_record_to reads straight from the walk's record, and its bytes must match what
        // read_file gets through path resolution.
        auto n = volume.read_record_to(*r.entry.file, r.path, sink);
        ASSERT_TRUE(n) << r.path << ": " << n.error().message();
        EXPECT_TRUE(from_record == *by_path) << r.path;
    }
    EXPECT_EQ(shares, c.shares);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedForks, ::testing::ValuesIn(kSharing),
                         [](const ::testing::TestParamInfo<Sharing>& info) { return std::string(info.param.name); });

TEST(SharedForks, records_of_one_fork_read_its_bytes) {
    VolumeBuilder v;
    // 5 * 4096 + 17 bytes fill six blocks, the last holding only 17 bytes, so each read must stop
    // at the logical size.
    const Bytes bytes = pattern(5 * 4096 + 17, 4);
    const Fork fork = v.add_data(bytes);
    for (std::uint32_t i = 0; i < 3; ++i) v.add_file(2, fmt::format("f{}", i), FileSpec{.id = 100 + i, .data = fork});
    HfsVolume volume = open_image(v.build());
    // The walk must accept three records of one fork before the reads are checked.
    ASSERT_TRUE(volume.walk_records());
    for (const char* path : {"/f0", "/f1", "/f2"}) {
        auto read = volume.read_file(path);
        ASSERT_TRUE(read) << path << ": " << read.error().message();
        EXPECT_TRUE(*read == bytes) << path;
    }
}

TEST(SharedBlocks, hard_links_to_one_inode_file_are_one_file) {
    VolumeBuilder v;
    const std::u16string private_name(hfsplus::kPrivateDataFolderName);
    // The private data folder is built from raw records: a folder record with id 16 under the
    // root, then a thread record for 16 that names root 2 as its parent.
    v.add_record(2, {private_name.begin(), private_name.end()}, folder_data(16, 0));
    v.add_record(16, {}, thread_data(true, 2, {private_name.begin(), private_name.end()}));
    v.add_file(16, "iNode77", FileSpec{.id = 77, .data = v.add_data(pattern(9000, 8))});
    // Three hard-link records of file type kHardLinkFileType and creator kHardLinkCreator name
    // inode 77 through special, with no forks of their own.
    for (std::uint32_t i = 0; i < 3; ++i)
        v.add_file(2, fmt::format("link{}", i),
                   FileSpec{.id = 90 + i,
                            .mode = 0,
                            .file_type = hfsplus::catalog::kHardLinkFileType,
                            .creator = hfsplus::catalog::kHardLinkCreator,
                            .special = 77});
    HfsVolume volume = open_image(v.build());
    auto walk = volume.walk_records();
    ASSERT_TRUE(walk) << walk.error().message();
    // 5 = the private folder, iNode77 and the three links. Links that reach one inode are not
    // refused as overlapping.
    EXPECT_EQ(walk->size(), 5u);
    // The files under both names of a linked directory are the same files as well.
    HfsVolume backups = open_image(two_backups().build());
    // Files reached under both link names of two_backups are each one record, so walk_records must
    // not report them as overlapping.
    EXPECT_TRUE(backups.walk_records());
}

TEST(Listing, a_file_is_not_a_directory) {
    HfsVolume volume = open_image(two_backups().build());
    // Includes a relative path with a trailing slash and a file reached through a directory link.
    for (const char* path : {"/b2/own", "b2/own/", "/b1/shared/sub/deep"}) {
        auto listed = volume.list_directory(path);
        ASSERT_FALSE(listed) << path;
        EXPECT_EQ(listed.error().kind, HfsPlusError::Kind::NotADirectory);
        // The message repeats the path exactly as given, without normalising it.
        EXPECT_EQ(listed.error().message(), std::string("not a directory: ") + path);
    }
}

}  // namespace
