// Extracting cpio archives: the fixture trees against bsdtar, base paths, hard links in newc, modes,
// and everything that must not reach outside the destination.

#include <sys/stat.h>

#include "pbzx/cpio.hpp"
#include "test_support.hpp"

namespace {

using namespace pbzx_test;

// Builds a fresh CpioReader on each call, so two extractions in one test share no reader state;
// base chooses which subtree of the archive is written below dest.
pbzx::Result<common::ExtractStats> extract(const Bytes& b, const std::string& base, const std::string& dest) {
    return pbzx::CpioReader(b).extract_path(base, dest);
}

// Takes the tree by value, so the caller's snapshot is left intact. It removes each node of kind
// 'l' and reports the count through links, which is reset to 0 first so that a reused counter does
// not add up across calls.
std::map<std::string, TreeNode> without_links(std::map<std::string, TreeNode> tree, int& links) {
    links = 0;
    for (auto it = tree.begin(); it != tree.end();) {
        if (it->second.kind == 'l') {
            ++links;
            // erase returns the next iterator, which is why the increment sits only in the else
            // branch; advancing the erased iterator instead would be undefined.
            it = tree.erase(it);
        } else {
            ++it;
        }
    }
    return tree;
}

// Our extraction of the four fixtures, written by GNU and BSD tools in newc and odc, must leave
// the same tree as bsdtar. Symlinks are dropped from both snapshots because our extractor skips
// them and only counts them, and that count must match the number of links bsdtar made.
TEST(CpioFixtures, ExtractionMatchesBsdtar) {
    const fs::path dir = fixtures_path("pkg") / "out/cpio";
    REQUIRE_FIXTURE(dir);
    REQUIRE_TOOL("bsdtar");
    for (const char* name : {"gnu-newc.cpio", "gnu-odc.cpio", "bsd-newc.cpio", "bsd-odc.cpio"}) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const fs::path file = dir / name;
        // Base "/" selects the whole archive. extract creates its own dest "ours", while bsdtar's
        // -C needs an existing directory, hence the create_directory for "ref".
        auto stats = extract(read_whole_file(file), "/", tmp.str("ours"));
        ASSERT_TRUE(stats) << stats.error().message();
        fs::create_directory(tmp.path() / "ref");
        ASSERT_EQ(run_shell("bsdtar -xf " + shell_quote(file.string()) + " -C " + shell_quote(tmp.str("ref"))).status,
                  0);

        int their_links = 0, our_links = 0;
        auto ref = without_links(snapshot(tmp.path() / "ref"), their_links);
        auto ours = without_links(snapshot(tmp.path() / "ours"), our_links);
        EXPECT_EQ(ours, ref);
        // Our tree must hold no symlinks at all, not merely the same ones as bsdtar's.
        EXPECT_EQ(our_links, 0);
        EXPECT_EQ(stats->symlinks_skipped, static_cast<std::uint64_t>(their_links));
        // usr, usr/bin, usr/lib; tool (12 bytes, setuid), three and three-hard: two names of one file of
        // 3 bytes (newc stores the data only with the last name, odc with each), written once.
        EXPECT_EQ(stats->dirs, 3u);
        EXPECT_EQ(stats->files, 3u);
        // 15 is 12 bytes for tool plus 3 for the one write of the hard-linked file; writing odc's
        // second copy as well would give 18.
        EXPECT_EQ(stats->bytes, 15u);
        EXPECT_EQ(ours["usr/bin/tool"].mode, 04755u);
        EXPECT_EQ(ours["usr/lib/three"].content, "abc");
        // equivalent checks that both names are one inode, i.e. a real hard link rather than two
        // separate copies.
        EXPECT_TRUE(fs::equivalent(tmp.path() / "ours/usr/lib/three", tmp.path() / "ours/usr/lib/three-hard"));
    }
}

// newc(ino, name, mode, data). usrx shares the text prefix "usr" without lying under it,
// other/deep has no directory entries of its own, l is a symlink, and ./usr/dev has a
// character-device mode; none of these last three leave a node of their own in any expected
// listing.
Bytes tree_archive() {
    return concat({newc(1, ".", 040755), newc(2, "./usr", 040755), newc(3, "./usr/bin", 040755),
                   newc(4, "./usr/bin/a", 0100644, bytes_of("A")), newc(5, "./usrx/a", 0100644, bytes_of("X")),
                   newc(6, "./usr/lib/l", 0120777, bytes_of("../bin/a")),
                   newc(7, "./other/deep/f", 0100600, bytes_of("F")), newc(8, "./usr/dev", 020644), newc_trailer()});
}

// One parameter row: the base handed to extract_path, the sorted relative paths expected under
// dest, and the stats expected back.
struct BaseCase {
    std::string base;
    std::vector<std::string> paths;  // what ends up below dest
    // Compared whole with operator==; the rows below read in the order files, dirs, symlinks
    // skipped, bytes.
    common::ExtractStats stats;
};

class CpioBase : public ::testing::TestWithParam<BaseCase> {};

TEST_P(CpioBase, ExtractsTheSubtreeWithoutItsPrefix) {
    const BaseCase& c = GetParam();
    TempDir tmp;
    auto stats = extract(tree_archive(), c.base, tmp.str("dest"));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(*stats, c.stats);
    std::vector<std::string> got;
    // snapshot is a std::map keyed by relative path, so the paths come out sorted; that is why
    // "usr/lib" precedes "usrx" in each expected list.
    for (const auto& [rel, node] : snapshot(tmp.path() / "dest")) got.push_back(rel);
    EXPECT_EQ(got, c.paths);
}

// For "/", {3, 2, 1, 3} is three files (usr/bin/a, usrx/a, other/deep/f), two directories (usr,
// usr/bin), the skipped symlink usr/lib/l and three one-byte files; usr/lib is in the listing only
// as the parent created for that symlink.
INSTANTIATE_TEST_SUITE_P(
    Cpio, CpioBase,
    ::testing::Values(
        // "." is skipped uncounted; other/deep is created though the archive has no entry for it.
        BaseCase{"/",
                 {"other", "other/deep", "other/deep/f", "usr", "usr/bin", "usr/bin/a", "usr/lib", "usrx", "usrx/a"},
                 {3, 2, 1, 3}},
        BaseCase{"",
                 {"other", "other/deep", "other/deep/f", "usr", "usr/bin", "usr/bin/a", "usr/lib", "usrx", "usrx/a"},
                 {3, 2, 1, 3}},
        // ./usr counts as a directory without being created; ./usrx does not match.
        BaseCase{"usr", {"bin", "bin/a", "lib"}, {1, 2, 1, 1}},
        BaseCase{"./usr/", {"bin", "bin/a", "lib"}, {1, 2, 1, 1}},
        BaseCase{"/usr", {"bin", "bin/a", "lib"}, {1, 2, 1, 1}},
        // The base itself being a file: that one file, under its own name.
        BaseCase{"usr/bin/a", {"a"}, {1, 0, 0, 1}}, BaseCase{"missing", {}, {0, 0, 0, 0}}),
    [](const auto& info) {
        // Test names may contain only letters, digits and underscores. Every other character
        // becomes '_', and the empty base is spelled "empty". The index suffix keeps names unique
        // even if two bases turn into the same text.
        std::string n = info.param.base.empty() ? "empty" : info.param.base;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n + "_" + std::to_string(info.index);
    });

// The modes carry setuid (04000), setgid (02000), read-only 0444 and the sticky bit on an empty
// file. The snapshot modes are compared without the file-type bits that the archive modes include.
TEST(CpioExtract, AppliesPermissionBitsIncludingSetuid) {
    TempDir tmp;
    Bytes b = concat({newc(1, "./s", 0104755, bytes_of("s")), newc(2, "./g", 0102750, bytes_of("g")),
                      newc(3, "./ro", 0100444, bytes_of("r")), newc(4, "./t", 0101777, {}), newc_trailer()});
    // Twice: the second run replaces the read-only file of the first.
    for (int run = 0; run < 2; ++run) ASSERT_TRUE(extract(b, "/", tmp.str("d"))) << run;
    auto tree = snapshot(tmp.path() / "d");
    EXPECT_EQ(tree["s"].mode, 04755u);
    EXPECT_EQ(tree["g"].mode, 02750u);
    EXPECT_EQ(tree["ro"].mode, 0444u);
    EXPECT_EQ(tree["t"].mode, 01777u);
}

// The second extraction runs as an unprivileged user, so it has to get past the 0444 file left by
// the first run without root's permission override.
TEST(CpioExtract, ReadOnlyFilesOfAnEarlierRunDoNotStopAnUnprivilegedUser) {
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::all);  // nobody must be able to create dest there
    const std::string dest = tmp.str("d");
    Bytes b = concat({newc(1, "./dir", 040755), newc(2, "./dir/ro", 0100444, bytes_of("v1")), newc_trailer()});
    Bytes b2 = concat({newc(1, "./dir", 040755), newc(2, "./dir/ro", 0100444, bytes_of("v2")), newc_trailer()});
    // Each return code names the failing step: 3 when the child is still root and the check would
    // prove nothing, 1 for the first extraction, and 2 for the second. The second one's message
    // goes to stderr because only an int leaves the child.
    int code = run_unprivileged([&] {
        if (::geteuid() == 0) return 3;
        if (!extract(b, "/", dest)) return 1;
        auto second = extract(b2, "/", dest);
        if (!second) {
            std::fprintf(stderr, "%s\n", second.error().message().c_str());
            return 2;
        }
        return 0;
    });
    ASSERT_EQ(code, 0);
    // Read back in the parent after the child has exited; "v2" shows that the second archive
    // replaced the first one's read-only file.
    EXPECT_EQ(text_of(read_whole_file(tmp.path() / "d/dir/ro")), "v2");
}

TEST(CpioExtract, HardLinksGetTheDataOfTheirLastLink) {
    TempDir tmp;
    // newc: links 1 and 2 of inode 7 come empty, link 3 has the data; inode 9 is a genuinely empty pair.
    Bytes b = concat({newc(7, "./a", 0100640, {}, 3), newc(9, "./e1", 0100644, {}, 2), newc(7, "./b", 0100600, {}, 3),
                      newc(7, "./c", 0100644, bytes_of("shared"), 3), newc(9, "./e2", 0100644, {}, 2), newc_trailer()});
    auto stats = extract(b, "/", tmp.str("d"));
    ASSERT_TRUE(stats) << stats.error().message();
    auto tree = snapshot(tmp.path() / "d");
    // One file with three names, written once, with the mode of the name that brought the data.
    for (const char* f : {"a", "b", "c"}) {
        EXPECT_EQ(tree[f].content, "shared") << f;
        // 0644 comes from c, the entry that carried the data; a was stored as 0640 and b as 0600.
        EXPECT_EQ(tree[f].mode, 0644u) << f;
        EXPECT_TRUE(fs::equivalent(tmp.path() / "d" / f, tmp.path() / "d/c")) << f;
    }
    // Exactly three names, so no stray temporary link to the inode was left behind.
    EXPECT_EQ(fs::hard_link_count(tmp.path() / "d/c"), 3u);
    EXPECT_EQ(tree["e1"].content, "");
    // files counts all five names, but bytes is 6, the length of "shared" written once; the empty
    // pair e1 and e2 adds nothing.
    EXPECT_EQ(stats->files, 5u);
    EXPECT_EQ(stats->bytes, 6u);
}

// newc stores a hard-linked file's data with one name (the last, as writers do, or the first); the
// base takes keep/a and leaves out other/b, the name that carries the data.
struct CutLinkCase {
    // Only used as the SCOPED_TRACE label that tells the two orders apart.
    const char* order;
    Bytes archive;
};

TEST(CpioExtract, ANameCutFromItsDataByTheBaseGetsTheFilesData) {
    const Bytes data = bytes_of("twenty-eight bytes of data!!");
    const CutLinkCase cases[] = {
        {"data last", concat({newc(1, "keep", 040755), newc(7, "keep/a", 0100644, {}, 2), newc(2, "other", 040755),
                              newc(7, "other/b", 0100644, data, 2), newc_trailer()})},
        {"data first", concat({newc(2, "other", 040755), newc(7, "other/b", 0100644, data, 2), newc(1, "keep", 040755),
                               newc(7, "keep/a", 0100644, {}, 2), newc_trailer()})},
    };
    for (const CutLinkCase& c : cases) {
        SCOPED_TRACE(c.order);
        TempDir tmp;
        auto stats = extract(c.archive, "keep", tmp.str("d"));
        ASSERT_TRUE(stats) << stats.error().message();
        // One file and one directory (keep) with 28 bytes, even though keep/a holds no data of its
        // own in the archive.
        EXPECT_EQ(*stats, (common::ExtractStats{1, 1, 0, 28}));
        auto tree = snapshot(tmp.path() / "d");
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree["a"].content, text_of(data));
        // Reading either name gives the file's data; the listing keeps the sizes as stored.
        pbzx::CpioReader reader(c.archive);
        for (const char* name : {"keep/a", "other/b"}) {
            auto read = reader.extract_file(name);
            ASSERT_TRUE(read) << name;
            EXPECT_EQ(text_of(*read), text_of(data)) << name;
        }
        auto listed = reader.list();
        ASSERT_TRUE(listed);
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& e : *listed) sizes[e.path] = e.size;
        // The listing keeps keep/a's stored size of 0, while extract_file returned all 28 bytes
        // for that name.
        EXPECT_EQ(sizes["keep/a"], 0u);
        EXPECT_EQ(sizes["other/b"], 28u);
    }
}

TEST(CpioExtract, NamesWaitingForDataThatFailsAreNotTouched) {
    // a comes before the member with its file's data; that member fails, so a is never written and the
    // user's file there keeps its bytes.
    const Bytes data = bytes_of("the data");
    // The name field includes its terminating NUL, 2 bytes, which matches the namesize of 2 in the
    // raw fields below.
    const Bytes name_b = bytes_of(std::string("b\0", 2));
    // Fields in newc header order: ino 7, nlink 2, filesize 8, namesize 2 and check 12345
    // (0x3039). "the data" sums to 0x2FB, so the check fails on b, after a is already waiting for
    // the inode's data.
    const Bytes bad_sum = newc_raw({7, 0100644, 0, 0, 2, 0, 8, 0, 0, 0, 0, 2, 12345}, name_b, data, "070702");
    const Bytes whole = newc(7, "b", 0100644, data, 2);
    // whole is 110 header + 2 name bytes + 8 data bytes = 120, so removing 5 bytes leaves only 3
    // bytes of b's data and the read fails partway.
    const Bytes truncated(whole.begin(), whole.end() - 5);
    const std::pair<Bytes, std::string> cases[] = {
        {concat({newc(7, "a", 0100644, {}, 2), bad_sum, newc_trailer()}),
         "Corrupted data: data sums to 0x000002fb, not its check field 0x00003039: b"},
        {concat({newc(7, "a", 0100644, {}, 2), truncated}), "I/O error: b: failed to fill whole buffer"},
    };
    for (const auto& [archive, message] : cases) {
        SCOPED_TRACE(message);
        TempDir tmp;
        fs::create_directories(tmp.path() / "d");
        write_whole_file(tmp.path() / "d/a", bytes_of("precious"));
        auto r = extract(archive, "/", tmp.str("d"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
        auto tree = snapshot(tmp.path() / "d");
        // Nothing else was created either, so the failed entries left no partial or temporary file
        // in d.
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree["a"].content, "precious");
    }
}

TEST(CpioExtract, OdcHardLinksCarryTheirOwnData) {
    TempDir tmp;
    // In odc every link has the data; an empty link is just an empty file.
    Bytes b = concat({odc("./a", 0100644, bytes_of("x")), odc("./b", 0100644), odc("TRAILER!!!", 0)});
    ASSERT_TRUE(extract(b, "/", tmp.str("d")));
    // b comes out empty rather than getting a's "x", because odc links are not merged by their
    // data.
    EXPECT_EQ(text_of(read_whole_file(tmp.path() / "d/b")), "");
}

// Nothing but `dest` may appear in the directory that holds it.
void expect_nothing_beside(const TempDir& tmp, const std::string& dest_name) {
    std::vector<std::string> names;
    // directory_iterator order is unspecified, but with a single expected name the order does not
    // matter.
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{dest_name});
}

TEST(CpioExtract, TraversalFailsAfterEarlierEntriesWereWritten) {
    TempDir tmp;
    // "a/../../escaped" climbs one level above dest. Extraction stops at that entry, so ./ok is
    // already written, a is never created, and nothing appears beside d.
    Bytes b = concat({newc(1, "./ok", 0100644, bytes_of("ok")), newc(2, "./a/../../escaped", 0100644, bytes_of("x")),
                      newc_trailer()});
    auto r = extract(b, "/", tmp.str("d"));
    ASSERT_FALSE(r);
    // The reported path has lost its leading "./".
    EXPECT_EQ(r.error().message(), "Invalid path: Path traversal detected: a/../../escaped");
    EXPECT_TRUE(fs::exists(tmp.path() / "d/ok"));
    EXPECT_FALSE(fs::exists(tmp.path() / "d/a"));
    expect_nothing_beside(tmp, "d");
}

TEST(CpioExtract, NamesWithNulAreRefusedBeforeAnySystemCall) {
    TempDir tmp;
    // "./..\0": the name passes a ".." check, but as a C string it is "..".
    for (const std::string& name : {std::string("./..\0", 5), std::string("./sub\0dir/f", 11)}) {
        Bytes n = bytes_of(name);
        // The appended 0 is the single terminator the reader drops, so the NUL inside the name
        // stays in the path that gets checked.
        n.push_back(0);
        // namesize is n.size() and counts both NULs; filesize 1 holds the data "x".
        Bytes b = concat({newc(1, "./ok", 0100644, bytes_of("ok")),
                          newc_raw({2, 0100644, 0, 0, 1, 0, 1, 0, 0, 0, 0, static_cast<std::uint32_t>(n.size()), 0}, n,
                                   bytes_of("x")),
                          newc_trailer()});
        auto r = extract(b, "/", tmp.str("d"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, pbzx::PbzxError::Kind::InvalidPath);
        // rfind with position 0 is a starts-with test, since the quoted name that follows differs
        // between the two cases.
        EXPECT_EQ(r.error().message().rfind("Invalid path: Path contains a NUL character: \"", 0), 0u)
            << r.error().message();
        std::vector<std::string> inside;
        for (const auto& e : fs::directory_iterator(tmp.path() / "d")) inside.push_back(e.path().filename().string());
        EXPECT_EQ(inside, std::vector<std::string>{"ok"});
    }
    // Both iterations reuse d, so the second run overwrites ok and still leaves only d in tmp.
    expect_nothing_beside(tmp, "d");
}

// d/victim is a symlink pointing outside dest. Extracting a regular file under that name must
// replace the link with a new file and leave outside's bytes as they were.
TEST(CpioExtract, APlantedSymlinkIsReplacedNotWrittenThrough) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "d");
    write_whole_file(tmp.path() / "outside", bytes_of("precious"));
    fs::create_symlink(tmp.path() / "outside", tmp.path() / "d/victim");
    Bytes b = concat({newc(1, "./victim", 0100644, bytes_of("payload")), newc_trailer()});
    ASSERT_TRUE(extract(b, "/", tmp.str("d")));
    EXPECT_EQ(text_of(read_whole_file(tmp.path() / "outside")), "precious");
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "d/victim"));
    EXPECT_EQ(text_of(read_whole_file(tmp.path() / "d/victim")), "payload");
}

// The three archives reach through the directory symlink d/lib in different ways: a file under it,
// a directory under it, and an entry named lib itself. Each must fail with the same Io error, and
// elsewhere must stay empty.
TEST(CpioExtract, ASymlinkedDirectoryInsideDestIsNotFollowed) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "d");
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "d/lib");
    for (const Bytes& b :
         {concat({newc(1, "./lib/f", 0100644, bytes_of("x")), newc_trailer()}),
          concat({newc(1, "./lib/sub", 040755), newc_trailer()}), concat({newc(1, "./lib", 040755), newc_trailer()})}) {
        auto r = extract(b, "/", tmp.str("d"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, pbzx::PbzxError::Kind::Io);
        EXPECT_EQ(r.error().message(), "I/O error: refusing to follow the symbolic link lib inside the destination");
    }
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

TEST(CpioExtract, SymlinksAreCountedAndTheirParentCreated) {
    TempDir tmp;
    Bytes b = concat({newc(1, "./lib/l", 0120777, bytes_of("/etc/passwd")), newc_trailer()});
    auto stats = extract(b, "/", tmp.str("d"));
    ASSERT_TRUE(stats);
    // Only the skipped-symlink count is set; lib is created as the link's parent but counts as no
    // directory, since the archive has no entry for it.
    EXPECT_EQ(*stats, (common::ExtractStats{0, 0, 1, 0}));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "d/lib"));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "d/lib"));
}

// Writing a file over an existing directory surfaces the OS text with errno 21. A dest below a
// regular file cannot be created and fails as Io too.
TEST(CpioExtract, FilesystemFailuresAreIoErrors) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "d/x");
    Bytes b = concat({newc(1, "./x", 0100644, bytes_of("over a directory")), newc_trailer()});
    auto r = extract(b, "/", tmp.str("d"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: x: Is a directory (os error 21)");
    write_whole_file(tmp.path() / "file", bytes_of("f"));
    auto under_file = extract(b, "/", tmp.str("file/d"));
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind, pbzx::PbzxError::Kind::Io);
}

// Fixture copies of the NUL and traversal names; each archive writes ./ok before its bad entry, so
// the test can check that earlier output survives and nothing lands beside d.
TEST(CpioFixtures, HostileNamesStayInsideTheDestination) {
    const fs::path dir = fixtures_path("pkg") / "out/hostile";
    REQUIRE_FIXTURE(dir);
    const std::pair<const char*, const char*> cases[] = {
        {"newc-name-nul.cpio", "Invalid path: Path contains a NUL character: \"..\\0\""},
        {"newc-name-traversal.cpio", "Invalid path: Path traversal detected: a/../../escaped"},
    };
    for (auto [name, message] : cases) {
        SCOPED_TRACE(name);
        TempDir tmp;
        auto r = extract(read_whole_file(dir / name), "/", tmp.str("d"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
        EXPECT_EQ(text_of(read_whole_file(tmp.path() / "d/ok")), "ok");
        expect_nothing_beside(tmp, "d");
    }
}

}  // namespace
