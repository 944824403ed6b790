// Real archives (bsdtar, the Python writer of the fixtures, macOS, a signed 2011 product archive) listed
// and read, compared with bsdtar's listing and bsdtar's extracted bytes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <sstream>

#include "pelm/archive.hpp"
#include "test_support.hpp"

namespace {

using namespace xartest;
using pelm::toc::XarFileType;

// One line of `bsdtar -tvf` paired with the same line of `bsdtar -tf`.
struct ListedEntry {
    char kind;  // 'd', '-', 'l' as in the mode column
    std::uint64_t size;
    std::string path;
    std::string link_to;  // "... link to X": a hard link, listed without data
    auto operator<=>(const ListedEntry&) const = default;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::optional<std::vector<ListedEntry>> bsdtar_listing(const fs::path& archive) {
    std::string verbose, names;
    if (run_tool({"bsdtar", "-tvf", archive.string()}, &verbose) != 0) return std::nullopt;
    if (run_tool({"bsdtar", "-tf", archive.string()}, &names) != 0) return std::nullopt;
    std::vector<std::string> v = lines(verbose), n = lines(names);
    if (v.size() != n.size()) return std::nullopt;
    std::vector<ListedEntry> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::istringstream fields(v[i]);
        std::string mode, links, user, group;
        std::uint64_t size = 0;
        fields >> mode >> links >> user >> group >> size;
        const std::size_t link = v[i].find(" link to ");
        out.push_back({mode[0], size, n[i], link == std::string::npos ? "" : v[i].substr(link + 9)});
    }
    return out;
}

struct FixtureCase {
    const char* file;
    // Entries whose bytes bsdtar cannot give (refused encodings): path -> error text.
    std::map<std::string, std::string> refused = {};
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureTest, listing_and_bytes_match_bsdtar) {
    auto dir = fixtures_dir("pkg");
    if (!dir) GTEST_SKIP() << "../shared/fixtures/pkg is not present";
    if (!have_tool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    const fs::path path = *dir / GetParam().file;
    auto listed = bsdtar_listing(path);
    ASSERT_TRUE(listed) << "bsdtar could not list " << path;

    pelm::XarArchive a = open_archive(read_whole_file(path));
    std::vector<ListedEntry> ours;
    for (const auto& f : a.files()) {
        const char kind = f.file_type == XarFileType::Directory ? 'd' : f.file_type == XarFileType::Symlink ? 'l' : '-';
        ours.push_back({kind, f.data ? f.data->size : 0, f.path, ""});
    }
    std::sort(listed->begin(), listed->end());
    std::sort(ours.begin(), ours.end());
    // bsdtar lists a hard link with size 0; here it carries its original's data.
    std::map<std::string, std::string> link_to;
    for (const ListedEntry& e : *listed)
        if (!e.link_to.empty()) link_to[e.path] = e.link_to;
    auto listed_size = [&](const std::string& path) {
        for (const ListedEntry& e : *listed)
            if (e.path == path) return e.size;
        return std::uint64_t{0};
    };
    ASSERT_EQ(ours.size(), listed->size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const ListedEntry& theirs = (*listed)[i];
        EXPECT_EQ(ours[i].path, theirs.path);
        EXPECT_EQ(ours[i].kind, theirs.kind) << ours[i].path;
        EXPECT_EQ(ours[i].size, theirs.link_to.empty() ? theirs.size : listed_size(theirs.link_to)) << ours[i].path;
    }

    for (const auto& f : a.files()) {
        if (!f.data || f.file_type != XarFileType::File) continue;
        auto data = a.read_file(f);
        if (auto it = GetParam().refused.find(f.path); it != GetParam().refused.end()) {
            ASSERT_FALSE(data) << f.path;
            EXPECT_EQ(data.error().message(), it->second);
            continue;
        }
        ASSERT_TRUE(data) << f.path << ": " << data.error().message();
        std::string expected;
        // bsdtar prints nothing for a hard link; its original's bytes are the link's.
        const std::string source = link_to.count(f.path) ? link_to[f.path] : f.path;
        ASSERT_EQ(run_tool({"bsdtar", "-xOf", path.string(), source}, &expected), 0) << f.path;
        EXPECT_EQ(data->size(), f.data->size) << f.path;
        EXPECT_TRUE(std::string(data->begin(), data->end()) == expected) << f.path;
    }
}

const std::map<std::string, std::string> refused(const char* encoding_text) {
    std::map<std::string, std::string> out;
    for (const char* p : {"dir/hard.txt", "dir/a.txt", "dir/sub/b.txt"})
        out[p] = fmt::format("unsupported encoding: {}", encoding_text);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureTest,
    ::testing::Values(FixtureCase{"out/xar/bsdtar-none.xar"}, FixtureCase{"out/xar/bsdtar-gzip.xar"},
                      FixtureCase{"out/xar/bsdtar-gzip-nocksum.xar"},
                      FixtureCase{"out/xar/bsdtar-bzip2.xar", refused("application/x-bzip2 (bzip2 not enabled)")},
                      FixtureCase{"out/xar/bsdtar-xz.xar", refused("application/x-xz")},
                      FixtureCase{"out/xar/py-dir-ea.xar"}, FixtureCase{"out/pkg/product.pkg"},
                      FixtureCase{"out/pkg/flat.pkg"}, FixtureCase{"out/pkg/product-bsdtar-gzip.pkg"},
                      FixtureCase{"out/pkg/flat-bsdtar-none.pkg"}, FixtureCase{"goxar-payload.xar"},
                      FixtureCase{"fruitsu-hello-gz.xar"}, FixtureCase{"fruitsu-hello-std.xar"}),
    [](const auto& info) {
        std::string n = info.param.file;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The archives bsdtar does not read as they are meant.

#define OPEN_FIXTURE_OR_SKIP(var, name)                                      \
    auto dir_##var = fixtures_dir("pkg");                                    \
    if (!dir_##var) GTEST_SKIP() << "../shared/fixtures/pkg is not present"; \
    pelm::XarArchive var = open_archive(read_whole_file(*dir_##var / (name)))

TEST(Fixtures, header_of_64_bytes_is_skipped) {
    // bsdtar refuses it ("Unrecognized archive format"); the table of contents starts at byte 64.
    OPEN_FIXTURE_OR_SKIP(a, "out/xar/py-header64.xar");
    EXPECT_EQ(a.header().header_size, 64);
    EXPECT_EQ(a.heap_start(), 64 + a.header().toc_length_compressed);
    ASSERT_FALSE(a.files().empty());
    for (const auto& f : a.files()) {
        if (!f.data) continue;
        auto data = a.read_file(f);
        ASSERT_TRUE(data) << f.path << ": " << data.error().message();
        EXPECT_EQ(data->size(), f.data->size);
    }
}

TEST(Fixtures, real_gzip_member_under_x_gzip) {
    // bsdtar fails on g.txt (a gzip member, 1f 8b); z.txt beside it is a zlib stream under the same label.
    // Python's gzip module wrote g.txt from these texts.
    OPEN_FIXTURE_OR_SKIP(a, "out/xar/py-gzip-member.xar");
    const auto* g = pelm::toc::find_by_path(a.files(), "g.txt");
    const auto* z = pelm::toc::find_by_path(a.files(), "z.txt");
    ASSERT_TRUE(g && z);
    auto gd = a.read_file(*g), zd = a.read_file(*z);
    ASSERT_TRUE(gd) << gd.error().message();
    ASSERT_TRUE(zd) << zd.error().message();
    EXPECT_EQ(std::string(gd->begin(), gd->end()), "gzip member\n");
    EXPECT_EQ(std::string(zd->begin(), zd->end()), "zlib stream\n");
}

TEST(Fixtures, directory_named_after_its_children) {
    // bsdtar lists the child as "/f"; its path is built from the directory name known when it started,
    // which was still empty.
    OPEN_FIXTURE_OR_SKIP(a, "out/xar/py-name-after-children.xar");
    ASSERT_EQ(a.files().size(), 2u);
    EXPECT_EQ(a.files()[0].path, "f");
    EXPECT_EQ(a.files()[0].parent, 1u);
    EXPECT_EQ(a.files()[1].path, "d");
    EXPECT_EQ(a.files()[1].file_type, XarFileType::Directory);
}

TEST(Fixtures, extended_attributes_keep_their_file_names) {
    // The <ea> blocks carry a <name> of their own after the file's: dir/hard.txt holds user.test.
    OPEN_FIXTURE_OR_SKIP(a, "out/xar/bsdtar-none.xar");
    const auto* hard = pelm::toc::find_by_path(a.files(), "dir/hard.txt");
    ASSERT_NE(hard, nullptr);
    EXPECT_EQ(hard->name, "hard.txt");
    ASSERT_TRUE(hard->data);
    EXPECT_EQ(hard->data->length, 12u);  // the file's data block, not the attribute's (10 bytes)
    EXPECT_EQ(pelm::toc::find_by_path(a.files(), "dir/user.test"), nullptr);
}

}  // namespace
