// Extraction of made HFS+ volumes: directory hard links come out as their directories, the names of one
// file (hard links, files below several directory links) as hard links to one file, FIFOs, devices and
// sockets are left out, file records of one fork are one file, and files whose extents overlap otherwise
// are refused before anything is written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "hfsplus/catalog.hpp"
#include "hfsplus/volume.hpp"
#include "morv/pipeline.hpp"
#include "morv_testing/support.hpp"
#include "synthetic_image.hpp"

namespace {

using namespace hfstest;
using morv::pipeline::FilesystemHandle;
using morvtest::read_whole_file;
using morvtest::TempDir;
namespace fs = std::filesystem;

// Opens the image from memory as an HFS+ volume and throws when that fails, so a broken image
// stops the test with the volume's own error message instead of yielding a handle that cannot be
// used.
FilesystemHandle handle(Bytes image) {
    auto v = hfsplus::HfsVolume::open(std::make_unique<common::MemorySource>(std::move(image)));
    if (!v) throw std::runtime_error("open failed: " + v.error().message());
    return FilesystemHandle(std::move(*v));
}

// Uses lstat, so a symbolic link is reported as itself and not as its target; a missing path
// throws, which turns an entry that should have been written into a test failure.
struct ::stat stat_of(const fs::path& path) {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    return st;
}

// Directories carry a trailing '/', so a file and a directory of the same name compare as
// different; the root itself is not part of the set.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    return out;
}

TEST(HfsExtraction, directory_hard_links_are_extracted_as_their_directories) {
    FilesystemHandle fs = handle(linked_backups(6000, 40).build());
    auto listed = fs.list_directory("/b2/shared");
    ASSERT_TRUE(listed) << listed.error().message();
    // The link's directory lists its two entries, inner and sub, while stat through the other link
    // still reports a directory.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(fs.stat("/b1/shared")->kind, morv::FsEntryKind::Directory);

    TempDir tmp;
    auto stats = fs.extract_path("/", tmp.str("out"));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(tree_of(tmp.path() / "out"),
              (std::set<std::string>{"b1/", "b1/shared/", "b1/shared/inner", "b1/shared/sub/", "b1/shared/sub/deep",
                                     "b2/", "b2/shared/", "b2/shared/inner", "b2/shared/sub/", "b2/shared/sub/deep"}));
    // The files below both links are the same two files: every name counts, their bytes once.
    EXPECT_EQ(stats->files, 4u);
    // Six directories: b1, b2, their two shared directories and the sub directory below each.
    EXPECT_EQ(stats->dirs, 6u);
    // 6040 is 6000 + 40, the two sizes given to linked_backups, each counted once although four
    // names are written.
    EXPECT_EQ(stats->bytes, 6040u);
    EXPECT_TRUE(read_whole_file(tmp.str("out/b2/shared/sub/deep")) == pattern(40, 2));
    // Each file below the two directory links is written once and then hard linked, so both names
    // share an inode with a link count of 2.
    for (const char* file : {"inner", "sub/deep"}) {
        const struct ::stat one = stat_of(tmp.path() / "out/b1/shared" / file);
        const struct ::stat two = stat_of(tmp.path() / "out/b2/shared" / file);
        EXPECT_EQ(one.st_ino, two.st_ino) << file;
        EXPECT_EQ(one.st_nlink, 2u) << file;
    }

    // Extracted below one link only, each file has a single name in the destination, so its link
    // count is 1.
    auto under_link = fs.extract_path("/b1/shared", tmp.str("sub"));
    ASSERT_TRUE(under_link) << under_link.error().message();
    EXPECT_EQ(tree_of(tmp.path() / "sub"), (std::set<std::string>{"inner", "sub/", "sub/deep"}));
    EXPECT_EQ(stat_of(tmp.path() / "sub/inner").st_nlink, 1u);
}

// TN1150 "Hard Links": each name is a link record pointing at an iNode file in the private folder.
void add_hard_links(VolumeBuilder& v, const Bytes& data,
                    const std::vector<std::pair<std::uint32_t, std::string>>& names) {
    // The private folder gets id 16 under the root plus a thread record, and the shared data lives
    // in its file iNode77, with id 77.
    const std::u16string private_name(hfsplus::kPrivateDataFolderName);
    v.add_record(2, {private_name.begin(), private_name.end()}, folder_data(16, 0));
    v.add_record(16, {}, thread_data(true, 2, {private_name.begin(), private_name.end()}));
    v.add_file(16, "iNode77", FileSpec{.id = 77, .data = v.add_data(data)});
    // Each link record gets its own id from 90 upward; its special field, 77, names the iNode file
    // whose data it shares.
    std::uint32_t id = 90;
    for (const auto& [parent, name] : names)
        v.add_file(parent, name,
                   FileSpec{.id = id++,
                            .mode = 0100644,
                            .file_type = hfsplus::catalog::kHardLinkFileType,
                            .creator = hfsplus::catalog::kHardLinkCreator,
                            .special = 77,
                            .flags = hfsplus::catalog::kHasLinkChainFlag});
}

// An extraction of `base` whose `names` (below the destination) are one file holding `data`.
struct LinkCase {
    // The catalog path handed to extract_path.
    const char* base;
    std::vector<std::string> names;
    // The expected file count and byte total reported by the extraction.
    std::uint64_t files, bytes;
};

void expect_one_linked_file(const FilesystemHandle& fs, const LinkCase& c, const Bytes& data) {
    SCOPED_TRACE(c.base);
    TempDir tmp;
    auto stats = fs.extract_path(c.base, tmp.str("out"));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->files, c.files);
    EXPECT_EQ(stats->bytes, c.bytes);
    const struct ::stat first = stat_of(tmp.path() / "out" / c.names[0]);
    EXPECT_EQ(first.st_nlink, c.names.size());
    // The inode's allocated size stays under twice the data, so the shared bytes are stored once
    // and not once per name.
    EXPECT_LT(static_cast<std::uint64_t>(first.st_blocks) * 512, 2 * data.size());
    for (const std::string& name : c.names) {
        EXPECT_EQ(stat_of(tmp.path() / "out" / name).st_ino, first.st_ino) << name;
        EXPECT_TRUE(read_whole_file((tmp.path() / "out" / name).string()) == data) << name;
    }
}

TEST(HfsExtraction, hard_links_are_extracted_as_links_to_one_file) {
    VolumeBuilder v;
    v.add_folder(2, "a", 20);
    v.add_folder(2, "b", 21);
    // Three full 4096-byte blocks plus a partial fourth, so the data spans several blocks.
    const Bytes data = pattern(3 * 4096 + 100, 5);
    add_hard_links(v, data, {{20, "one"}, {20, "two"}, {21, "three"}});
    v.add_file(21, "plain", FileSpec{.id = 40, .data = v.add_data(pattern(10, 6))});
    FilesystemHandle fs = handle(v.build());

    // From the root there are four files (three link names and plain), but the linked data is
    // counted once; "/b" holds three and plain; "/a/two" extracts a single link name on its own.
    for (const LinkCase& c :
         {LinkCase{"/", {"a/one", "a/two", "b/three"}, 4, data.size() + 10},
          LinkCase{"/a", {"one", "two"}, 2, data.size()}, LinkCase{"/b", {"three"}, 2, data.size() + 10},
          LinkCase{"/a/two", {"two"}, 1, data.size()}})
        expect_one_linked_file(fs, c, data);
}

TEST(HfsExtraction, fifos_devices_and_sockets_are_listed_as_files_and_not_written) {
    VolumeBuilder v;
    v.add_folder(2, "dev", 20);
    // The file-type bits select a FIFO (010), a character device (020), a block device (060) and a
    // socket (014).
    const std::pair<const char*, std::uint16_t> specials[] = {{"fifo", 010644},
                                                              {"tty", 020644},
                                                              {"disk", 060644},
                                                              {"sock", 0140755}};
    std::uint32_t id = 30;
    for (const auto& [name, mode] : specials) v.add_file(20, name, FileSpec{.id = id++, .mode = mode});
    v.add_file(20, "real", FileSpec{.id = id++, .data = v.add_data(pattern(12, 3))});
    FilesystemHandle fs = handle(v.build());
    auto listed = fs.list_directory("/dev");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 5u);
    for (const auto& e : *listed) EXPECT_EQ(e.kind, morv::FsEntryKind::File) << e.name;

    TempDir tmp;
    auto stats = fs.extract_path("/", tmp.str("out"));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(tree_of(tmp.path() / "out"), (std::set<std::string>{"dev/", "dev/real"}));
    // Only dev/real is written: one file, one directory (dev), no symbolic links, and its 12
    // bytes.
    EXPECT_EQ((std::array{stats->files, stats->dirs, stats->symlinks_skipped, stats->bytes}),
              (std::array<std::uint64_t, 4>{1, 1, 0, 12}));
}

// Some writers store a hard link as a second file record naming the same runs.
TEST(HfsExtraction, records_of_one_fork_are_extracted_as_links_to_one_file) {
    VolumeBuilder v;
    v.records_per_node = 12;
    const Bytes data = pattern(32 * 4096 + 5, 4);
    const Fork fork = v.add_data(data);
    v.add_folder(2, "d", 20);
    // Twenty records f00 to f19 all name the same fork; odd ones go into d (id 20), even ones into
    // the root.
    for (std::uint32_t i = 0; i < 20; ++i)
        v.add_file(i % 2 ? 20 : 2, fmt::format("f{:02}", i), FileSpec{.id = 100 + i, .data = fork});
    v.add_file(2, "own", FileSpec{.id = 200, .data = v.add_data(pattern(10, 6))});
    FilesystemHandle fs = handle(v.build());

    std::vector<std::string> all, in_d;
    for (int i = 0; i < 20; ++i) all.push_back(fmt::format("{}f{:02}", i % 2 ? "d/" : "", i));
    for (int i = 1; i < 20; i += 2) in_d.push_back(fmt::format("f{:02}", i));
    // From the root there are 21 files (the twenty names plus own), with the shared fork counted
    // once; d holds the ten odd names.
    for (const LinkCase& c : {LinkCase{"/", all, 21, data.size() + 10}, LinkCase{"/d", in_d, 10, data.size()},
                              LinkCase{"/d/f05", {"f05"}, 1, data.size()}})
        expect_one_linked_file(fs, c, data);
}

TEST(HfsExtraction, files_whose_runs_overlap_are_refused_before_anything_is_written) {
    VolumeBuilder v;
    const Fork fork = v.add_data(pattern(32 * 4096, 4));
    v.add_file(2, "f00", FileSpec{.id = 100, .data = fork});
    // f01 starts one block after f00's first run and covers 31 blocks. Unlike the previous case it
    // is not the same fork, only an overlapping one. A first block of 64 gives the 65 to 95 in the
    // message.
    v.add_file(2, "f01", FileSpec{.id = 101, .data = {fork.logical_size - 4096, {{fork.extents[0].start + 1, 31}}}});
    FilesystemHandle fs = handle(v.build());
    TempDir tmp;
    auto stats = fs.extract_path("/", tmp.str("out"));
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message(),
              "HFS+ error: corrupted data: extents of /f01 (blocks 65 to 95) overlap those of file 100");
    // No output directory exists, so the overlap is found before any entry is written.
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
    // Either alone reads as it should.
    auto one = fs.read_file("/f01");
    // Read alone, f01 yields its 31 blocks, so the refusal comes from extraction comparing files
    // and not from f01 itself.
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 31u * 4096);
}

}  // namespace
