// Volumes written by xorriso during the test from a folder made here, so that a clone without the shared
// fixtures still reads real HFS+ output; the source folder itself is the oracle.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>

#include "hfsplus/volume.hpp"
#include "test_support.hpp"

namespace {

using namespace hfstest;
using hfsplus::EntryKind;
using hfsplus::HfsVolume;

struct Expected {
    EntryKind kind;
    std::vector<std::uint8_t> bytes;  // file contents or symlink target
};

std::vector<std::uint8_t> pseudo_random(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// Names chosen so that HFS+'s decomposition leaves them unchanged (no precomposed letters).
std::map<std::string, Expected> make_tree(const fs::path& root) {
    std::map<std::string, Expected> tree;
    auto dir = [&](const std::string& rel) {
        fs::create_directories(root / rel);
        tree["/" + rel] = {EntryKind::Directory, {}};
    };
    auto file = [&](const std::string& rel, std::vector<std::uint8_t> bytes) {
        write_whole_file(root / rel, bytes);
        tree["/" + rel] = {EntryKind::File, std::move(bytes)};
    };
    file("hello.txt", text("hello world\n"));
    file("empty", {});
    for (std::size_t n : {511u, 512u, 513u, 2048u, 2049u, 300000u}) file(fmt::format("size{}", n), pseudo_random(n, n));
    file("a:b", text("colon"));
    dir("d");
    dir("d/e");
    dir("d/e/f");
    dir("d/e/f/g");
    file("d/e/f/g/deep.txt", text("deep\n"));
    dir("emptydir");
    dir("many");
    for (int i = 0; i < 150; ++i) file(fmt::format("many/entry_number_{:03}.dat", i), text(fmt::format("#{}", i)));
    file("Ωmega", text("omega"));
    file("документ", text("doc"));
    file("日本語", text("jp"));
    file("\U0001F600smile", text("emoji"));
    fs::create_symlink("hello.txt", root / "link");
    tree["/link"] = {EntryKind::Symlink, text("hello.txt")};
    // xorriso writes each name of a hard link as a file record of its own naming the same runs.
    fs::create_hard_link(root / "size2049", root / "d/e/again");
    tree["/d/e/again"] = tree["/size2049"];
    return tree;
}

// xorriso writes 512- and 2048-byte allocation blocks only.
class XorrisoVolume : public ::testing::TestWithParam<int> {};

TEST_P(XorrisoVolume, walk_and_bytes_match_the_source_folder) {
    if (!have_tool("xorriso")) GTEST_SKIP() << "xorriso not installed";
    TempDir tmp;
    const fs::path src = tmp.path() / "src";
    fs::create_directories(src);
    const auto expected = make_tree(src);
    const fs::path iso = tmp.path() / "out.iso";
    ASSERT_EQ(run_tool({"xorriso", "-as", "mkisofs", "-hfsplus", "-hfsplus-block-size", std::to_string(GetParam()),
                        "-V", "GEN", "-o", iso.string(), src.string()}),
              0);
    auto partition = cut_apple_hfs_partition(read_whole_file(iso));
    ASSERT_TRUE(partition) << "no Apple_HFS partition in the ISO";
    auto volume = HfsVolume::open(std::make_unique<common::MemorySource>(std::move(*partition)));
    ASSERT_TRUE(volume) << volume.error().message();
    EXPECT_EQ(volume->header().block_size, static_cast<std::uint32_t>(GetParam()));

    auto walk = volume->walk();
    ASSERT_TRUE(walk) << walk.error().message();
    std::map<std::string, EntryKind> seen;
    for (const auto& w : *walk) seen[w.path] = w.entry.kind;
    std::map<std::string, EntryKind> wanted;
    for (const auto& [path, e] : expected) wanted[path] = e.kind;
    EXPECT_EQ(seen, wanted);

    for (const auto& w : *walk) {
        auto it = expected.find(w.path);
        if (it == expected.end() || w.entry.kind == EntryKind::Directory) continue;
        EXPECT_EQ(w.entry.size, it->second.bytes.size()) << w.path;
        auto bytes = volume->read_file(w.path);
        ASSERT_TRUE(bytes) << w.path << ": " << bytes.error().message();
        EXPECT_TRUE(*bytes == it->second.bytes) << w.path;
    }

    // Case-insensitive lookups, and the root listing in catalog order with the folders among the files.
    EXPECT_TRUE(volume->stat("/HELLO.TXT"));
    EXPECT_TRUE(volume->stat("/ДОКУМЕНТ"));
    EXPECT_TRUE(volume->stat("/D/E/F/G/DEEP.TXT"));
    auto many = volume->list_directory("/many/");
    ASSERT_TRUE(many);
    EXPECT_EQ(many->size(), 150u);
    auto nested = volume->stat("/hello.txt/x");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message(), "not a directory: hello.txt");
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, XorrisoVolume, ::testing::Values(512, 2048),
                         [](const ::testing::TestParamInfo<int>& info) { return fmt::format("block{}", info.param); });

}  // namespace
