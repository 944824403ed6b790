// Extraction of made HFS+ volumes: directory hard links come out as their directories, FIFOs, devices
// and sockets are left out, and files whose extents share blocks are refused before anything is written.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "hfsplus/catalog.hpp"
#include "morv/pipeline.hpp"
#include "morv_testing/support.hpp"
#include "synthetic_image.hpp"

namespace {

using namespace hfstest;
using morv::pipeline::FilesystemHandle;
using morvtest::read_whole_file;
using morvtest::TempDir;
namespace fs = std::filesystem;

FilesystemHandle handle(Bytes image) {
    auto v = hfsplus::HfsVolume::open(std::make_unique<common::MemorySource>(std::move(image)));
    if (!v) throw std::runtime_error("open failed: " + v.error().message());
    return FilesystemHandle(std::move(*v));
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 3 + i / 241);
    return b;
}

FileSpec directory_link(std::uint32_t id, std::uint32_t reference) {
    return FileSpec{.id = id, .mode = 040755, .file_type = hfsplus::catalog::kDirLinkFileType,
                    .creator = hfsplus::catalog::kDirLinkCreator, .special = reference,
                    .flags = hfsplus::catalog::kHasLinkChainFlag};
}

std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    return out;
}

TEST(HfsExtraction, directory_hard_links_are_extracted_as_their_directories) {
    VolumeBuilder v;
    v.add_folder(2, ".HFS+ Private Directory Data\r", 16);
    v.add_folder(16, "dir_30", 30);
    v.add_file(30, "inner", FileSpec{.id = 31, .data = v.add_data(pattern(6000, 1))});
    v.add_folder(30, "sub", 32);
    v.add_file(32, "deep", FileSpec{.id = 33, .data = v.add_data(pattern(40, 2))});
    v.add_folder(2, "b1", 40);
    v.add_folder(2, "b2", 41);
    v.add_file(40, "shared", directory_link(50, 30));
    v.add_file(41, "shared", directory_link(51, 30));
    FilesystemHandle fs = handle(v.build());
    auto listed = fs.list_directory("/b2/shared");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(fs.stat("/b1/shared")->kind, morv::FsEntryKind::Directory);

    TempDir tmp;
    auto stats = fs.extract_path("/", tmp.str("out"));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(tree_of(tmp.path() / "out"),
              (std::set<std::string>{"b1/", "b1/shared/", "b1/shared/inner", "b1/shared/sub/", "b1/shared/sub/deep",
                                     "b2/", "b2/shared/", "b2/shared/inner", "b2/shared/sub/", "b2/shared/sub/deep"}));
    EXPECT_EQ(stats->files, 4u);
    EXPECT_EQ(stats->dirs, 6u);
    EXPECT_EQ(stats->bytes, 2 * 6040u);
    EXPECT_TRUE(read_whole_file(tmp.str("out/b2/shared/sub/deep")) == pattern(40, 2));

    auto under_link = fs.extract_path("/b1/shared", tmp.str("sub"));
    ASSERT_TRUE(under_link) << under_link.error().message();
    EXPECT_EQ(tree_of(tmp.path() / "sub"), (std::set<std::string>{"inner", "sub/", "sub/deep"}));
}

TEST(HfsExtraction, fifos_devices_and_sockets_are_listed_as_files_and_not_written) {
    VolumeBuilder v;
    v.add_folder(2, "dev", 20);
    const std::pair<const char*, std::uint16_t> specials[] = {
        {"fifo", 010644}, {"tty", 020644}, {"disk", 060644}, {"sock", 0140755}};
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
    EXPECT_EQ((std::array{stats->files, stats->dirs, stats->symlinks_skipped, stats->bytes}),
              (std::array<std::uint64_t, 4>{1, 1, 0, 12}));
}

TEST(HfsExtraction, files_sharing_blocks_are_refused_before_anything_is_written) {
    VolumeBuilder v;
    v.records_per_node = 12;
    const Fork fork = v.add_data(pattern(32 * 4096, 4));
    for (std::uint32_t i = 0; i < 20; ++i) v.add_file(2, fmt::format("f{:02}", i), FileSpec{.id = 100 + i, .data = fork});
    FilesystemHandle fs = handle(v.build());
    TempDir tmp;
    auto stats = fs.extract_path("/", tmp.str("out"));
    ASSERT_FALSE(stats);
    EXPECT_NE(stats.error().message().find("HFS+ error: corrupted data: extents of /f01"), std::string::npos)
        << stats.error().message();
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
    // One of them alone reads as it should.
    auto one = fs.read_file("/f07");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 32u * 4096);
}

}  // namespace
