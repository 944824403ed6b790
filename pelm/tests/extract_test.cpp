// Extraction: which entries a base selects, the order they are written in, how relative paths are
// cleaned, what is created on disk, and that nothing is written outside the destination.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "pelm/extract.hpp"
#include "test_support.hpp"

namespace {

using namespace xartest;
using pelm::extract::extract_inner;
using pelm::extract::sanitize_path;
using pelm::extract::tree_sort_key;

// Every path below `root` with a type letter and, for files, their content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // Keys are paths relative to root, so whole trees compare directly. A file's value holds its
    // full content after "f:".
    std::map<std::string, std::string> out;
    // The iterator does not descend through directory symlinks by default, so a link leading out
    // of root adds only its own "l" entry.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) out[rel] = "l";
        else if (it->is_directory()) out[rel] = "d";
        else {
            Bytes b = read_whole_file(it->path());
            out[rel] = "f:" + std::string(b.begin(), b.end());
        }
    }
    return out;
}

// All four counters go into one string, so a failing comparison shows every value at once.
std::string stats_text(const pelm::ExtractStats& s) {
    return fmt::format("files={} dirs={} symlinks={} bytes={}", s.files, s.dirs, s.symlinks_skipped, s.bytes);
}

TEST(Extract, sort_key_puts_subdirectories_before_files) {
    struct E {
        std::string path;
        bool dir;
    };
    // stable_sort keeps equal keys in input order. The expected order puts a's subdirectory c and
    // its contents before a's file b, and everything under a before the top-level file e.
    std::vector<E> entries = {{"e", false}, {"a/b", false}, {"a/c/d", false}, {"a", true}, {"a/c", true}};
    std::stable_sort(entries.begin(), entries.end(), [](const E& x, const E& y) {
        return tree_sort_key(x.path, x.dir) < tree_sort_key(y.path, y.dir);
    });
    std::vector<std::string> got;
    for (const auto& e : entries) got.push_back(e.path);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "a/c", "a/c/d", "a/b", "e"}));
    // The exact key bytes are pinned, including the empty segment between the two slashes. The
    // empty directory path maps to a single NUL byte.
    EXPECT_EQ(tree_sort_key("a//b", false), std::string("\0a/\0/\x01"
                                                        "b",
                                                        7));
    EXPECT_EQ(tree_sort_key("", true), std::string("\0", 1));
}

TEST(Extract, sanitize_path_table) {
    // Expected values starting with "!" are error messages. An embedded NUL is reported as
    // traversal, while names that only contain ".." next to other characters are kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./x", "x"},
        {"x//y", "x/y"},
        {"/abs/file/", "abs/file"},
        {"a/./b/.", "a/b"},
        {".", "!invalid path: empty path after sanitization: ."},
        {"//", "!invalid path: empty path after sanitization: //"},
        {"..", "!invalid path: path traversal detected: .."},
        {"a/../b", "!invalid path: path traversal detected: a/../b"},
        {"a/..b/c..", "a/..b/c.."},
        {std::string("nul\0byte", 8), "!invalid path: path traversal detected: " + std::string("nul\0byte", 8)},
    };
    for (const auto& [in, expected] : cases) {
        auto r = sanitize_path(in);
        // A failure is turned into "!" plus its message so both outcomes compare against the same
        // column. The input is streamed so a failing row can be identified.
        EXPECT_EQ(r ? *r : "!" + r.error().message(), expected) << in;
    }
}

// a (dir) holding x (dir) with x/y, sub (dir) with sub/z and a link l; ab (dir) with ab/x; top-level
// files t and plain (no data).
struct Sample {
    // Holds the complete archive bytes; each test case opens its own archive from them.
    Bytes file;
    // Five regular files carry 12 bytes in total: three each for y, z, ab/x and t, and none for
    // plain. There are also four directories and one symlink, and these totals appear in the root
    // expectations.
    Sample() {
        XarBuilder b;
        const std::string y = b.packed("y", "why");
        const std::string z = b.file("z", "zed");
        const std::string abx = b.file("x", "abx");
        const std::string t = b.file("t", "top");
        const std::string files =
            dir_element("a", dir_element("x", y) + dir_element("sub", z) +
                                 "<file><name>l</name><type>symlink</type><link type='file'>../t</link></file>") +
            dir_element("ab", abx) + t + "<file><name>plain</name><type>file</type></file>";
        file = b.build(files);
    }
};

// One parameter row holds the base passed to extract_inner, the tree_of result expected under the
// destination, and the expected stats_text.
struct BaseCase {
    const char* base;
    std::map<std::string, std::string> tree;
    std::string stats;
};

// gtest calls this to print the parameter in failure messages instead of dumping the struct's raw
// bytes.
void PrintTo(const BaseCase& c, std::ostream* os) { *os << "base '" << c.base << "'"; }

class BaseTest : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseTest, base_selects_its_subtree_and_is_stripped) {
    Sample sample;
    pelm::XarArchive a = open_archive(sample.file);
    TempDir tmp;
    // Neither the destination nor its parent exists yet, so each case also checks that both get
    // created. tree_of would throw on a missing directory in the empty cases.
    const fs::path dest = tmp.path() / "out" / "deeper";
    auto stats = extract_inner(a, GetParam().base, dest.string());
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats_text(*stats), GetParam().stats);
    EXPECT_EQ(tree_of(dest), GetParam().tree);
}

// This is the full tree for a base naming the root. The symlink l is absent because links are
// counted as skipped, not created.
const std::map<std::string, std::string> kEverything = {{"a", "d"},        {"a/x", "d"},         {"a/x/y", "f:why"},
                                                        {"a/sub", "d"},    {"a/sub/z", "f:zed"}, {"ab", "d"},
                                                        {"ab/x", "f:abx"}, {"t", "f:top"},       {"plain", "f:"}};

// Leading and trailing slashes are ignored, and "" behaves like "/". A selected directory's own
// path is stripped, yet it is still counted in dirs, so "a" gives dirs=3 for a, x and sub. A
// selected file is written alone under its last name. "a" does not select ab. A base that matches
// nothing, including one that differs only in case, succeeds with an empty tree.
INSTANTIATE_TEST_SUITE_P(Extract, BaseTest,
                         ::testing::Values(BaseCase{"/", kEverything, "files=5 dirs=4 symlinks=1 bytes=12"},
                                           BaseCase{"", kEverything, "files=5 dirs=4 symlinks=1 bytes=12"},
                                           BaseCase{"a",
                                                    {{"x", "d"}, {"x/y", "f:why"}, {"sub", "d"}, {"sub/z", "f:zed"}},
                                                    "files=2 dirs=3 symlinks=1 bytes=6"},
                                           BaseCase{"/a/",
                                                    {{"x", "d"}, {"x/y", "f:why"}, {"sub", "d"}, {"sub/z", "f:zed"}},
                                                    "files=2 dirs=3 symlinks=1 bytes=6"},
                                           BaseCase{"a/x/y", {{"y", "f:why"}}, "files=1 dirs=0 symlinks=0 bytes=3"},
                                           BaseCase{"ab", {{"x", "f:abx"}}, "files=1 dirs=1 symlinks=0 bytes=3"},
                                           BaseCase{"A", {}, "files=0 dirs=0 symlinks=0 bytes=0"},
                                           BaseCase{"nothing/here", {}, "files=0 dirs=0 symlinks=0 bytes=0"}));

TEST(Extract, traversal_stops_after_the_entries_sorted_before_it) {
    XarBuilder b;
    const std::string files = b.file("first", "1") + dir_element("d", b.file("..", "evil")) + b.file("zlast", "z");
    pelm::XarArchive a = open_archive(b.build(files));
    TempDir tmp;
    auto stats = extract_inner(a, "/", (tmp.path() / "out").string());
    // The whole extraction fails on the first bad name. The message carries the relative path
    // joined from d and its child.
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message(), "invalid path: path traversal detected: d/..");
    // The directory d sorts first and is made; the files beside it come after d/.. and are not written.
    EXPECT_EQ(tree_of(tmp.path()), (std::map<std::string, std::string>{{"out", "d"}, {"out/d", "d"}}));
}

TEST(Extract, existing_files_are_replaced_and_directories_in_the_way_fail) {
    XarBuilder b;
    const std::string files = b.file("f", "new") + b.file("zz", "blocked");
    pelm::XarArchive a = open_archive(b.build(files));
    TempDir tmp;
    const fs::path dest = tmp.path() / "out";
    // zz is a non-empty directory standing where the archive wants a file. It sorts after f, so f
    // is handled before the failure.
    fs::create_directories(dest / "zz" / "inside");
    // The old content is longer than the new and the file is read-only. Finding exactly "new"
    // afterwards shows the file was replaced, with no leftover tail.
    write_whole_file(dest / "f", "old contents, longer");
    ::chmod((dest / "f").c_str(), 0444);
    auto stats = extract_inner(a, "", dest.string());
    ASSERT_FALSE(stats);
    // The Io error comes from zz, yet the earlier file f has still been written.
    EXPECT_EQ(stats.error().kind, pelm::XarError::Kind::Io);
    EXPECT_EQ(read_whole_file(dest / "f"), bytes_of("new"));
    EXPECT_TRUE(fs::is_directory(dest / "zz" / "inside"));
}

TEST(Extract, symbolic_links_inside_the_destination_are_not_followed) {
    XarBuilder b;
    const std::string files = dir_element("a", b.file("b", "payload"));
    pelm::XarArchive a = open_archive(b.build(files));
    TempDir tmp;
    const fs::path dest = tmp.path() / "out";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    // dest/a is a link to a directory outside dest, placed where the archive has directory a.
    // Extraction must fail rather than create a/b through it.
    fs::create_directory_symlink(outside, dest / "a");
    auto stats = extract_inner(a, "", dest.string());
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind, pelm::XarError::Kind::Io);
    EXPECT_TRUE(fs::is_empty(outside));

    // A link planted where a file goes is replaced, not written through.
    XarBuilder c;
    pelm::XarArchive flat = open_archive(c.build(c.file("f", "inside")));
    write_whole_file(outside / "target", "untouched");
    // The link from the first half is removed so this run does not hit it again.
    fs::remove(dest / "a");
    fs::create_symlink(outside / "target", dest / "f");
    auto ok = extract_inner(flat, "", dest.string());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(read_whole_file(outside / "target"), bytes_of("untouched"));
    EXPECT_FALSE(fs::is_symlink(dest / "f"));
    EXPECT_EQ(read_whole_file(dest / "f"), bytes_of("inside"));
}

TEST(Extract, decode_failure_ends_the_extraction_with_its_error_and_removes_the_partial_file) {
    XarBuilder b;
    // b is declared zlib-encoded but its bytes are not zlib data. Entries are handled in name
    // order, so a is complete, b fails, and c is never reached.
    const std::string files = b.file("a", "stored") + b.file("b", "garbage", "application/zlib") + b.file("c", "never");
    pelm::XarArchive a = open_archive(b.build(files));
    TempDir tmp;
    auto stats = extract_inner(a, "", tmp.path().string());
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message(), "decompression failed: b: zlib: incorrect header check");
    EXPECT_EQ(read_whole_file(tmp.path() / "a"), bytes_of("stored"));
    // No partial b is left behind after its decoding fails.
    EXPECT_FALSE(fs::exists(tmp.path() / "b"));
    EXPECT_FALSE(fs::exists(tmp.path() / "c"));
}

TEST(Extract, hard_links_are_links_to_their_original_and_special_files_not_written_at_all) {
    XarBuilder b;
    // The heap holds one zlib stream, and only the original entry points at it. Its compressed
    // length goes into that entry's data element.
    b.heap = zlib_compress("shared bytes");
    // early appears before its original (id 3) in the document, and late sits in another
    // directory, so links must resolve in whatever order they are met. The fifo, character special
    // and socket entries produce nothing on disk and are not counted.
    const std::string files =
        "<file id='9'><name>early</name><type link='3'>hardlink</type></file>" +
        fmt::format(
            "<file id='3'><name>orig</name><type link='original'>hardlink</type><data><offset>0</offset>"
            "<length>{}</length><size>12</size><encoding style='application/zlib'/></data></file>",
            b.heap.size()) +
        dir_element("d",
                    "<file id='10'><name>late</name><type link='3'>hardlink</type></file>"
                    "<file id='11'><name>fifo</name><type>fifo</type></file>"
                    "<file id='12'><name>tty</name><type>character special</type></file>"
                    "<file id='13'><name>sock</name><type>socket</type></file>");
    pelm::XarArchive a = open_archive(b.build(files));
    TempDir tmp;
    auto stats = extract_inner(a, "/", tmp.path().string());
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(tree_of(tmp.path()),
              (std::map<std::string, std::string>{
                  {"early", "f:shared bytes"}, {"orig", "f:shared bytes"}, {"d", "d"}, {"d/late", "f:shared bytes"}}));
    // One file of 12 bytes with three names.
    EXPECT_EQ(stats_text(*stats), "files=3 dirs=1 symlinks=0 bytes=12");
    // Three names share one inode: early, orig and d/late.
    EXPECT_EQ(fs::hard_link_count(tmp.path() / "orig"), 3u);
    EXPECT_TRUE(fs::equivalent(tmp.path() / "early", tmp.path() / "d/late"));
    // Each entry the archive reports as a regular file must read back the decompressed shared
    // bytes.
    for (const auto& f : a.files()) {
        if (f.file_type != pelm::toc::XarFileType::File) continue;
        auto data = a.read_file(f);
        ASSERT_TRUE(data) << f.path;
        EXPECT_EQ(*data, bytes_of("shared bytes")) << f.path;
    }
    // With base d, the original orig lies outside the selection, yet late still receives the
    // shared bytes.
    auto sub = extract_inner(a, "d", (tmp.path() / "sub").string());
    ASSERT_TRUE(sub);
    EXPECT_EQ(read_whole_file(tmp.path() / "sub" / "late"), bytes_of("shared bytes"));
}

TEST(Extract, destination_is_created_even_when_nothing_is_selected) {
    // An empty table of contents selects nothing, so the stats equal a default-constructed value.
    pelm::XarArchive a = open_archive(make_xar({.toc = toc_document("")}));
    TempDir tmp;
    const fs::path dest = tmp.path() / "x" / "y" / "z";
    auto stats = extract_inner(a, "/", dest.string());
    ASSERT_TRUE(stats);
    EXPECT_EQ(*stats, pelm::ExtractStats{});
    EXPECT_TRUE(fs::is_directory(dest));

    write_whole_file(tmp.path() / "file", "");
    // A destination whose parent is a regular file cannot be created, and this is reported as an
    // Io error.
    auto blocked = extract_inner(a, "/", (tmp.path() / "file" / "sub").string());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, pelm::XarError::Kind::Io);
}

TEST(Extract, modes_are_the_defaults_less_umask) {
    XarBuilder b;
    pelm::XarArchive a = open_archive(b.build(dir_element("d", b.file("f", "x"))));
    TempDir tmp;
    // umask is process-wide, so it is set only around the call and restored before any ASSERT can
    // return early.
    const mode_t old = ::umask(022);
    auto stats = extract_inner(a, "", tmp.path().string());
    ::umask(old);
    ASSERT_TRUE(stats);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "d").c_str(), &st), 0);
    // 0777 less 022 gives 0755 for the directory, and 0666 less 022 gives 0644 for the file.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((tmp.path() / "d" / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ---- real archives, compared with what bsdtar extracts ----

class FixtureExtractTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureExtractTest, tree_matches_bsdtar) {
    auto dir = fixtures_dir("pkg");
    // Both the fixture archives and bsdtar are optional; if either is absent, the case is skipped
    // rather than failed.
    if (!dir) GTEST_SKIP() << "../shared/fixtures/pkg is not present";
    if (!have_tool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    const fs::path archive_path = *dir / GetParam();
    TempDir tmp;
    const fs::path ours = tmp.path() / "ours", theirs = tmp.path() / "theirs";
    fs::create_directories(theirs);
    // --no-xattrs keeps extended attributes out of the reference extraction.
    ASSERT_EQ(run_tool({"bsdtar", "--no-xattrs", "-xf", archive_path.string(), "-C", theirs.string()}), 0);
    pelm::XarArchive a = open_archive(read_whole_file(archive_path));
    auto stats = extract_inner(a, "/", ours.string());
    ASSERT_TRUE(stats) << stats.error().message();

    std::map<std::string, std::string> expected = tree_of(theirs);
    std::uint64_t symlinks = 0;
    // Each symlink bsdtar created is erased from the expected tree and counted, and that count
    // must equal symlinks_skipped.
    for (auto it = expected.begin(); it != expected.end();) {
        // We never create links; bsdtar does.
        if (it->second == "l") it = expected.erase(it), ++symlinks;
        else ++it;
    }
    // Hard links are links to one file, as bsdtar's are; their bytes are written once.
    std::map<std::string, std::string> got = tree_of(ours);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(stats->symlinks_skipped, symlinks);
    // Groups non-directory names by device and inode using lstat, so each set holds the names of
    // one hard-linked file. It walks got's paths for both roots, which is valid once got equals
    // expected.
    const auto link_groups = [&got](const fs::path& root) {
        std::map<std::pair<std::uintmax_t, std::uintmax_t>, std::set<std::string>> by_inode;
        for (const auto& [path, what] : got) {
            if (what == "d") continue;
            struct stat st {};
            ::lstat((root / path).c_str(), &st);
            by_inode[{st.st_dev, st.st_ino}].insert(path);
        }
        std::set<std::set<std::string>> groups;
        for (auto& [inode, names] : by_inode) groups.insert(names);
        return groups;
    };
    EXPECT_EQ(link_groups(ours), link_groups(theirs));
    // files counts every non-directory name, so a file with three hard links adds three. bytes
    // adds each inode's size only once, through the first name in its group.
    std::uint64_t files = 0, bytes = 0, dirs = 0;
    for (const auto& [path, what] : got) {
        if (what == "d") ++dirs;
        else files += 1;
    }
    for (const auto& names : link_groups(ours)) bytes += fs::file_size(ours / *names.begin());
    EXPECT_EQ(stats->files, files);
    EXPECT_EQ(stats->dirs, dirs);
    EXPECT_EQ(stats->bytes, bytes);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureExtractTest,
                         ::testing::Values("out/xar/bsdtar-none.xar", "out/xar/bsdtar-gzip.xar",
                                           "out/xar/bsdtar-gzip-nocksum.xar", "out/xar/py-dir-ea.xar",
                                           "out/pkg/product.pkg", "out/pkg/flat.pkg", "out/pkg/product-bsdtar-gzip.pkg",
                                           "out/pkg/flat-bsdtar-none.pkg", "goxar-payload.xar", "fruitsu-hello-gz.xar",
                                           "fruitsu-hello-std.xar"),
                         [](const auto& info) {
                             // gtest parameter names may only contain letters, digits and
                             // underscores, so "out/xar/bsdtar-none.xar" becomes
                             // "out_xar_bsdtar_none_xar".
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
