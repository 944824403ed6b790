// The three macOS-written containers of the shared fixtures, compared entry by entry with the bodyfiles
// that fsapfsinfo wrote for them: paths, ids, kinds, sizes, owners, modes, times and the MD5 of every
// file's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "apfs/superblock.hpp"
#include "apfs/volume.hpp"
#include "test_support.hpp"

namespace {

using namespace apfstest;

struct FixtureCase {
    const char* image;
    const char* volume_name;
    std::uint64_t files, directories, symlinks;
    // Files whose content lives outside file-extent records (decmpfs in a resource fork): the reader gives
    // their stored size but no bytes.
    std::set<std::string> compressed;
};

const FixtureCase kFixtures[] = {
    {"dfvfs-apfs.raw", "apfs_test", 7, 2, 1, {}},
    {"apfs-forensic-apfs_content.bin", "APFSP4", 7, 2, 1, {"/compressed.txt"}},
    {"apfs-forensic-apfs_fstree.bin", "APFSP3", 6, 3, 0, {}},
};

class Fixture : public ::testing::TestWithParam<FixtureCase> {
protected:
    void SetUp() override {
        auto dir = apfs_fixtures();
        if (!dir) GTEST_SKIP() << "../shared/fixtures/apfs is not present next to the project";
        image_ = *dir / GetParam().image;
        body_ = parse_bodyfile(image_.string() + ".body");
    }
    fs::path image_;
    std::vector<BodyLine> body_;
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.image; }

std::string name_of(const testing::TestParamInfo<FixtureCase>& info) {
    std::string n = info.param.image;
    std::replace_if(
        n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return n;
}

// The bodyfile times come from a double and lose the last digits of the nanoseconds.
bool close_ns(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) < 1000; }

// libfsapfs 20201107 writes j_inode_val_t's create_time (offset 16) in the bodyfile's mtime column and
// mod_time (offset 24) in its crtime column. The APFS reference order is the one the images bear out:
// a directory record's date_added equals the inode's offset-16 time, and offset 24 equals the change
// time after a write. So the columns are compared crosswise.
std::uint64_t body_create_ns(const BodyLine& b) { return b.mtime_ns; }
std::uint64_t body_modify_ns(const BodyLine& b) { return b.crtime_ns; }

TEST_P(Fixture, walk_matches_the_bodyfile_in_tree_order) {
    auto volume = apfs::ApfsVolume::open(image_.string());
    ASSERT_TRUE(volume) << volume.error().message();
    EXPECT_EQ(volume->name(), GetParam().volume_name);
    EXPECT_EQ(volume->block_size(), 4096u);
    EXPECT_EQ(volume->num_files(), GetParam().files);
    EXPECT_EQ(volume->num_directories(), GetParam().directories);
    EXPECT_EQ(volume->num_symlinks(), GetParam().symlinks);

    auto walk = volume->walk();
    ASSERT_TRUE(walk) << walk.error().message();
    // fsapfsinfo lists the root first and then, like our walk, each directory right before its contents.
    ASSERT_EQ(body_.front().path, "/");
    ASSERT_EQ(walk->size() + 1, body_.size());
    for (std::size_t i = 0; i < walk->size(); ++i) {
        const auto& ours = (*walk)[i];
        const auto& theirs = body_[i + 1];
        SCOPED_TRACE(theirs.path);
        EXPECT_EQ(ours.path, theirs.path);
        EXPECT_EQ(ours.entry.name, ours.path.substr(ours.path.rfind('/') + 1));
        EXPECT_EQ(ours.entry.file_id, theirs.id);
        // fsapfsinfo gives a link's size as 0 and its target after " -> "; we report the target's length,
        // as HFS+ does for the data fork that holds a link's target.
        EXPECT_EQ(ours.entry.size, theirs.link_target.empty() ? theirs.size : theirs.link_target.size());
        const auto type = theirs.mode & 0170000;
        const auto kind = type == 0040000 ? apfs::EntryKind::Directory
                                          : (type == 0120000 ? apfs::EntryKind::Symlink : apfs::EntryKind::File);
        EXPECT_EQ(ours.entry.kind, kind);
        EXPECT_TRUE(close_ns(ours.entry.create_time, body_create_ns(theirs))) << ours.entry.create_time;
        EXPECT_TRUE(close_ns(ours.entry.modify_time, body_modify_ns(theirs))) << ours.entry.modify_time;
    }
}

TEST_P(Fixture, every_inode_and_file_content_matches_the_bodyfile) {
    auto volume = apfs::ApfsVolume::open(image_.string());
    ASSERT_TRUE(volume) << volume.error().message();
    for (const auto& line : body_) {
        SCOPED_TRACE(line.path);
        auto resolved = volume->resolve(line.path);
        ASSERT_TRUE(resolved) << resolved.error().message();
        EXPECT_EQ(resolved->id, line.id);
        EXPECT_EQ(resolved->inode.mode, line.mode);
        EXPECT_EQ(resolved->inode.owner, line.uid);
        EXPECT_EQ(resolved->inode.group, line.gid);
        EXPECT_EQ(resolved->inode.logical_size(), line.size);
        EXPECT_TRUE(close_ns(resolved->inode.create_time, body_create_ns(line)));
        EXPECT_TRUE(close_ns(resolved->inode.mod_time, body_modify_ns(line)));

        if ((line.mode & 0170000) == 0040000) {
            auto refused = volume->read_file(line.path);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(), "not a directory: " + line.path);
            continue;
        }
        if ((line.mode & 0170000) == 0120000) {
            // The target comes from the link's com.apple.fs.symlink attribute, without its NUL.
            auto bytes = volume->read_file(line.path);
            ASSERT_TRUE(bytes) << bytes.error().message();
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), line.link_target);
            EXPECT_EQ(resolved->size, line.link_target.size());
            continue;
        }
        EXPECT_EQ(resolved->size, line.size);
        if (GetParam().compressed.contains(line.path)) {
            auto refused = volume->read_file(line.path);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind, apfs::ApfsError::Kind::Unsupported);
            continue;
        }
        auto bytes = volume->read_file(line.path);
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(bytes->size(), line.size);
        auto md5 = md5_hex(*bytes);
        if (!md5) GTEST_SKIP() << "md5sum is not available";
        EXPECT_EQ(*md5, line.md5);
    }
}

TEST_P(Fixture, listings_agree_with_the_walk_and_reject_files) {
    auto volume = apfs::ApfsVolume::open(image_.string());
    ASSERT_TRUE(volume) << volume.error().message();
    auto walk = volume->walk();
    ASSERT_TRUE(walk);
    std::map<std::string, std::vector<std::string>> children;
    for (const auto& w : *walk) children[w.path.substr(0, w.path.rfind('/'))].push_back(w.entry.name);
    for (const auto& w : *walk) {
        SCOPED_TRACE(w.path);
        auto listed = volume->list_directory(w.path);
        if (w.entry.kind != apfs::EntryKind::Directory) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().message(), "not a directory: " + w.path);
            continue;
        }
        ASSERT_TRUE(listed) << listed.error().message();
        std::vector<std::string> names;
        for (const auto& e : *listed) names.push_back(e.name);
        EXPECT_EQ(names, children[w.path]);
        auto trailing = volume->list_directory(w.path.substr(1) + "/");
        ASSERT_TRUE(trailing);
        EXPECT_EQ(trailing->size(), listed->size());
    }
    auto root = volume->list_directory("");
    auto slashes = volume->list_directory("//");
    ASSERT_TRUE(root && slashes);
    EXPECT_EQ(root->size(), children[""].size());
    EXPECT_EQ(slashes->size(), root->size());
}

INSTANTIATE_TEST_SUITE_P(Apfs, Fixture, ::testing::ValuesIn(kFixtures), name_of);

TEST(FixtureDetails, the_content_carve_opens_at_block_zero_among_four_checkpoints) {
    auto dir = apfs_fixtures();
    if (!dir) GTEST_SKIP() << "../shared/fixtures/apfs is not present next to the project";
    auto source = common::FileSource::open((*dir / "apfs-forensic-apfs_content.bin").string());
    ASSERT_TRUE(source);
    auto block0 = apfs::superblock::read_nxsb(**source);
    ASSERT_TRUE(block0) << block0.error().message();
    // The superblock declares the whole 128 MiB container; only 442 blocks were carved.
    EXPECT_EQ(block0->block_count, 32758u);
    EXPECT_EQ((*source)->size(), 442u * 4096);
    EXPECT_EQ(block0->header.xid, 14u);
    auto latest = apfs::superblock::find_latest_nxsb(**source, *block0);
    ASSERT_TRUE(latest);
    // The area holds xid 11 to 14; 14 equals block 0's, so block 0 stays.
    EXPECT_EQ(latest->header.xid, 14u);
    EXPECT_EQ(latest->omap_oid, block0->omap_oid);
}

TEST(FixtureDetails, a_sparse_extent_reads_as_zeros_not_as_block_zero) {
    auto dir = apfs_fixtures();
    if (!dir) GTEST_SKIP() << "../shared/fixtures/apfs is not present next to the project";
    auto volume = apfs::ApfsVolume::open((*dir / "apfs-forensic-apfs_content.bin").string());
    ASSERT_TRUE(volume);
    auto bytes = volume->read_file("/sparse.bin");
    ASSERT_TRUE(bytes) << bytes.error().message();
    ASSERT_EQ(bytes->size(), 69632u);
    // The first 64 KiB are a hole recorded at physical block 0; read as data they would start "NXSB"-ish.
    EXPECT_TRUE(std::all_of(bytes->begin(), bytes->begin() + 65536, [](std::uint8_t b) { return b == 0; }));
    EXPECT_FALSE(std::all_of(bytes->begin() + 65536, bytes->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(FixtureDetails, wrong_kinds_of_image_fail_as_their_first_check_says) {
    auto dir = apfs_fixtures();
    if (!dir) GTEST_SKIP() << "../shared/fixtures/apfs is not present next to the project";
    // An HFS+ volume is no APFS container: its block 0 does not verify.
    auto hfs = apfs::ApfsVolume::open((dir->parent_path() / "hfsplus" / "dfvfs-hfsplus.raw").string());
    ASSERT_FALSE(hfs);
    EXPECT_EQ(hfs.error().message(), "invalid checksum");
    auto missing = apfs::ApfsVolume::open((*dir / "no-such-image.raw").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
