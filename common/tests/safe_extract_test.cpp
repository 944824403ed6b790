// Writing below a destination directory: directories and files are created where the relative path
// says, and nothing (a "..", a NUL, a symbolic link planted before or during the run) can make a write
// land outside the destination.

#include <gtest/gtest.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/safe_extract.hpp"

namespace {

namespace fs = std::filesystem;
using common::ExtractError;
using common::ExtractRoot;

// mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. The destructor
// removes the whole tree and ignores errors through the error_code.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "morv-extract-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str(const std::string& sub) const { return (path_ / sub).string(); }

private:
    fs::path path_;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens for writing without append, so existing content is replaced.
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Views the string's bytes in place, so the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// lstat reports a symlink's own mode, not its target's. The mask keeps the permission bits and
// setuid, setgid and sticky.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// umask returns the previous mask, which the destructor puts back, so one test's mask cannot leak
// into the next.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

// open creates missing parents, and with umask 022 they get 0755. Opening an existing directory
// again succeeds. A regular file at the path fails as Io, with the path prefixed to the system
// text, while a NUL in the path has its own kind.
TEST(ExtractRoot, CreatesTheDestinationAndItsParents) {
    TempDir tmp;
    UmaskGuard mask(022);
    auto root = ExtractRoot::open(tmp.str("a/b/c"));
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a/b/c"));
    EXPECT_EQ(mode_of(tmp.path() / "a/b"), 0755u);
    EXPECT_TRUE(ExtractRoot::open(tmp.str("a/b/c")));  // existing is fine
    spit(tmp.path() / "file", "x");
    auto on_file = ExtractRoot::open(tmp.str("file"));
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().kind, ExtractError::Kind::Io);
    EXPECT_EQ(on_file.error().message(), tmp.str("file") + ": Not a directory (os error 20)");
    auto nul = ExtractRoot::open(std::string("x\0y", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, ExtractError::Kind::NulInPath);
}

// check_relative_path, create_directories and create_file must agree. A leading '/' only drops, so
// "/abs/..." lands inside d, and a refused path fails with the same kind from all three.
TEST(ExtractRoot, RelativePathsAreCheckedBeforeTheDiskIsTouched) {
    const std::pair<std::string, std::optional<ExtractError::Kind>> cases[] = {
        {"a/b", std::nullopt},
        {"/abs/is/relative/here", std::nullopt},
        {"./a//b/.", std::nullopt},
        {"a/..b/c..", std::nullopt},
        {"..", ExtractError::Kind::Traversal},
        {"a/../b", ExtractError::Kind::Traversal},
        {"a/b/..", ExtractError::Kind::Traversal},
        {std::string("a\0/b", 4), ExtractError::Kind::NulInPath},
        {std::string("..\0", 3), ExtractError::Kind::NulInPath},
    };
    TempDir tmp;
    auto root = ExtractRoot::open(tmp.str("d"));
    ASSERT_TRUE(root);
    for (const auto& [rel, kind] : cases) {
        SCOPED_TRACE(rel);
        auto checked = common::check_relative_path(rel);
        auto made = root->create_directories(rel);
        auto file = root->create_file(rel + "/f");
        if (!kind) {
            EXPECT_TRUE(checked);
            EXPECT_TRUE(made) << made.error().message();
            ASSERT_TRUE(file) << file.error().message();
            // keep() finishes the file, which is later found at d/abs/is/relative/here/f.
            EXPECT_TRUE(file->keep());
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind, *kind);
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().kind, *kind);
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().kind, *kind);
        }
    }
    // Nothing escaped: the parent of d holds only d.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "d/abs/is/relative/here/f"));
}

// Every path through d/link fails as SymlinkInPath and names "link" as the offending component,
// however deep the rest goes.
TEST(ExtractRoot, SymlinkedComponentsAreRefused) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "outside");
    auto root = ExtractRoot::open(tmp.str("d"));
    ASSERT_TRUE(root);
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "d/link");
    // Deep paths are resolved in one openat2 call, which names no component: the walk then does.
    fs::create_directories(tmp.path() / "d/a/b/c");
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "d/a/b/c/l");
    for (const std::string rel : {"link", "link/sub", "link/sub/deeper", "link/1/2/3/4"}) {
        auto r = root->create_directories(rel);
        ASSERT_FALSE(r) << rel;
        EXPECT_EQ(r.error().kind, ExtractError::Kind::SymlinkInPath);
        EXPECT_EQ(r.error().path, "link");
    }
    auto deep = root->create_directories("a/b/c/l/x/y");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, ExtractError::Kind::SymlinkInPath);
    // The error names the link's own relative path, not the deeper target directories.
    EXPECT_EQ(deep.error().path, "a/b/c/l");
    ASSERT_TRUE(root->create_directories("a/b/c/x/y/z"));
    // Calling it again on existing directories succeeds.
    ASSERT_TRUE(root->create_directories("a/b/c/x/y/z"));
    auto f = root->create_file("link/f");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ExtractError::Kind::SymlinkInPath);
    // A symlink to a file as a directory component too.
    spit(tmp.path() / "outside-file", "x");
    fs::create_symlink(tmp.path() / "outside-file", tmp.path() / "d/flink");
    EXPECT_EQ(root->create_file("flink/f").error().kind, ExtractError::Kind::SymlinkInPath);
    // Nothing was created through either link.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
}

// write_file replaces a symlink with a regular file instead of writing through it, so precious
// keeps "keep". A read-only file is replaced too, despite mode 0400.
TEST(ExtractRoot, FilesReplaceWhatWasThere) {
    TempDir tmp;
    spit(tmp.path() / "precious", "keep");
    auto root = ExtractRoot::open(tmp.str("d"));
    ASSERT_TRUE(root);
    fs::create_symlink(tmp.path() / "precious", tmp.path() / "d/victim");
    spit(tmp.path() / "d/ro", "old");
    fs::permissions(tmp.path() / "d/ro", fs::perms::owner_read);
    ASSERT_TRUE(root->write_file("victim", bytes("new")));
    ASSERT_TRUE(root->write_file("ro", bytes("newer")));
    EXPECT_EQ(slurp(tmp.path() / "precious"), "keep");
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "d/victim"));
    EXPECT_EQ(slurp(tmp.path() / "d/victim"), "new");
    EXPECT_EQ(slurp(tmp.path() / "d/ro"), "newer");
    // A directory is not replaced by a file (the file is refused when it is kept, and nothing of it
    // stays), and a path ending in '/' or "." names no file.
    fs::create_directories(tmp.path() / "d/dir");
    spit(tmp.path() / "d/dir/inside", "mine");
    // The error message starts with the relative path that was asked for.
    auto r = root->write_file("dir", bytes("data"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "dir: Is a directory (os error 21)");
    EXPECT_EQ(slurp(tmp.path() / "d/dir/inside"), "mine");
    // A trailing '/' or "." leaves no file name, so both fail with EISDIR.
    for (const char* rel : {"x/", "x/."}) {
        auto c = root->create_file(rel);
        ASSERT_FALSE(c) << rel;
        EXPECT_EQ(c.error().message(), std::string(rel) + ": Is a directory (os error 21)") << rel;
    }
    // Only dir, ro and victim remain: the refused writes left neither x nor any partial file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path() / "d")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir", "ro", "victim"}));
}

TEST(ExtractRoot, LinksGoOnlyToTheInodeThatWasWritten) {
    TempDir tmp;
    auto root = ExtractRoot::open(tmp.str("d"));
    ASSERT_TRUE(root);
    auto file = root->create_file("orig");
    ASSERT_TRUE(file);
    // identity() records the inode that was written, before keep() makes it visible.
    const common::FileIdentity written = file->identity();
    ASSERT_TRUE(file->keep());
    spit(tmp.path() / "d/other", "theirs");
    auto where = root->locate_file("orig");
    ASSERT_TRUE(where);
    auto place = root->reserve_file("sub/link");
    ASSERT_TRUE(place);
    // link_to makes sub/link only if the located name orig still holds the recorded inode, and
    // then returns true.
    EXPECT_EQ(*place->link_to(*where->first, where->second, written), true);
    EXPECT_TRUE(fs::equivalent(tmp.path() / "d/orig", tmp.path() / "d/sub/link"));
    // The name now holds another file: no link is made, and nothing is left for the caller to copy over.
    fs::rename(tmp.path() / "d/other", tmp.path() / "d/orig");
    auto again = root->reserve_file("sub/second");
    ASSERT_TRUE(again);
    // orig now holds other's inode, so the identity no longer matches and link_to returns false.
    EXPECT_EQ(*again->link_to(*where->first, where->second, written), false);
    // A count of 1 shows that the file now at orig got no extra link.
    EXPECT_EQ(fs::hard_link_count(tmp.path() / "d/orig"), 1u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path() / "d/sub")) names.push_back(e.path().filename().string());
    // The second reservation left no entry behind.
    EXPECT_EQ(names, std::vector<std::string>{"link"});
}

// With umask 027, a new directory gets 0777 & ~027 = 0750 and a plain file 0666 & ~027 = 0640. An
// explicit mode applies as given, setuid and sticky included: 0104755 loses its type bit 0100000
// and becomes 04755.
TEST(ExtractRoot, ModesFollowUmaskUntilSetOnTheDescriptor) {
    TempDir tmp;
    UmaskGuard mask(027);
    auto root = ExtractRoot::open(tmp.str("d"));
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->write_file("sub/plain", bytes("p")));
    ASSERT_TRUE(root->write_file("sub/setuid", bytes("s"), 0104755));  // type bits are ignored
    ASSERT_TRUE(root->write_file("sub/sticky", bytes("t"), 01600));
    EXPECT_EQ(mode_of(tmp.path() / "d/sub"), 0750u);
    EXPECT_EQ(mode_of(tmp.path() / "d/sub/plain"), 0640u);
    EXPECT_EQ(mode_of(tmp.path() / "d/sub/setuid"), 04755u);
    EXPECT_EQ(mode_of(tmp.path() / "d/sub/sticky"), 01600u);
}

TEST(ExtractRoot, ADirectorySwappedForASymlinkMidRunIsNotFollowed) {
    // After a file was written in d/a, someone replaces d/a by a link to the outside. Later files of
    // the same directory must not follow it.
    TempDir tmp;
    fs::create_directories(tmp.path() / "outside");
    auto root = ExtractRoot::open(tmp.str("d"));
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->write_file("a/one", bytes("1")));
    fs::rename(tmp.path() / "d/a", tmp.path() / "d/a.moved");
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "d/a");
    auto second = root->write_file("a/two", bytes("2"));
    // Either outcome is allowed here, but success must have landed in the real directory that was
    // moved, never in outside.
    if (second) {
        EXPECT_TRUE(fs::exists(tmp.path() / "d/a.moved/two"));
    }
    ASSERT_TRUE(root->write_file("b/three", bytes("3")));
    auto third = root->write_file("a/four", bytes("4"));
    // a/four must not follow the link now at d/a; it fails as SymlinkInPath.
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, ExtractError::Kind::SymlinkInPath);
    // Whatever the second write did, nothing reached outside.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
}

// Opens a directory below `dir` one component at a time, so the path may be longer than PATH_MAX.
common::UniqueFd open_deep(int dir, const std::string& rel) {
    common::UniqueFd here(::dup(dir));
    std::size_t start = 0;
    // The loop ends when an openat fails, leaving here empty, or after the last component. Each
    // openat is relative to the previous descriptor, so no single call resolves more than one
    // name, and O_NOFOLLOW makes a symlinked component fail.
    while (here && start < rel.size()) {
        std::size_t slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        const std::string name = rel.substr(start, slash - start);
        here = common::UniqueFd(::openat(here.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = slash + 1;
    }
    return here;
}

// top followed by depth-1 "/d" components, so depth 3 gives "a/d/d". Depth 2100 gives 1 + 2099*2 =
// 4199 bytes.
std::string deep_folder(const std::string& top, int depth) {
    std::string path = top;
    for (int i = 1; i < depth; ++i) path += "/d";
    return path;
}

TEST(ExtractRoot, PathsLongerThanPathMaxLandInPlaceAndRefuseLinks) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "outside");
    // Paths of 4,200 bytes: more than one openat2 may resolve.
    const std::string a = deep_folder("a", 2100), b = deep_folder("b", 2100);
    {
        auto root = ExtractRoot::open(tmp.str("d"));
        ASSERT_TRUE(root);
        // Even i go to the a folder and odd i to b, so each deep folder receives three files.
        for (int i = 0; i < 6; ++i) {
            const std::string rel = (i % 2 ? b : a) + "/f" + std::to_string(i);
            ASSERT_TRUE(root->write_file(rel, bytes(std::to_string(i)))) << i;
        }
        for (int i = 0; i < 6; ++i) {
            // Each file is checked by walking one component at a time, which does not depend on
            // ExtractRoot's own resolution; every file holds one byte.
            auto folder = open_deep(root->fd(), i % 2 ? b : a);
            ASSERT_TRUE(folder) << i;
            struct stat st {};
            ASSERT_EQ(::fstatat(folder.get(), ("f" + std::to_string(i)).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << i;
            EXPECT_EQ(st.st_size, 1);
        }
    }
    // A link planted near the top or past the first 4 KiB of the path is refused by name, by a fresh
    // extraction and by one that holds the folder's neighbours open.
    auto root = ExtractRoot::open(tmp.str("d"));
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->write_file(deep_folder("b", 2101) + "/warm", bytes("w")));
    // Depth 10 puts the swapped component near the start of the path; depth 2050 puts it about
    // 4100 bytes in. In each case the real directory d under above is moved aside and replaced by
    // a link to outside.
    for (const int depth : {10, 2050}) {
        SCOPED_TRACE(depth);
        const std::string above = deep_folder("a", depth - 1);
        auto parent = open_deep(root->fd(), above);
        ASSERT_TRUE(parent);
        ASSERT_EQ(::renameat(parent.get(), "d", parent.get(), "moved"), 0);
        ASSERT_EQ(::symlinkat((tmp.path() / "outside").c_str(), parent.get(), "d"), 0);
        // The loop runs once with the root that already wrote here and once with a fresh root
        // (nullptr picks it). Both must refuse and name above + "/d", the link's relative path.
        for (ExtractRoot* r : std::initializer_list<ExtractRoot*>{&*root, nullptr}) {
            auto fresh = ExtractRoot::open(tmp.str("d"));
            ASSERT_TRUE(fresh);
            auto made = (r ? *r : *fresh).write_file(a + "/g", bytes("g"));
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().kind, ExtractError::Kind::SymlinkInPath);
            EXPECT_EQ(made.error().path, above + "/d");
        }
        // The real directory is put back, so the next depth and the cleanup see the original tree.
        ASSERT_EQ(::unlinkat(parent.get(), "d", 0), 0);
        ASSERT_EQ(::renameat(parent.get(), "moved", parent.get(), "d"), 0);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
    // std::filesystem cannot remove paths this long.
    ASSERT_EQ(std::system(("rm -rf '" + tmp.str("d") + "'").c_str()), 0);
}

// Sorted, so comparisons do not depend on the order of directory entries.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// TargetFile::open follows symlinks to the file that will be replaced: a missing plain name is
// created, a chain of two links reaches real/f, and a dangling link creates its target real/new.
// /dev/null is written Through, in place. A file that is not kept must leave everything as it was.
TEST(TargetFile, LinksAreFollowedToTheFileReplacedAndADroppedFileChangesNothing) {
    using Way = common::TargetFile::Way;
    TempDir tmp;
    fs::create_directories(tmp.path() / "out");
    fs::create_directories(tmp.path() / "real");
    spit(tmp.path() / "real/f", "old");
    fs::create_symlink("t2", tmp.path() / "out/chain");
    fs::create_symlink(tmp.path() / "real/f", tmp.path() / "out/t2");
    fs::create_symlink("../real/new", tmp.path() / "out/dangling");
    fs::create_symlink("/dev/null", tmp.path() / "out/null");
    const struct {
        const char* target;
        Way way;
        const char* holder;  // the file that gets the data
    } cases[] = {
        {"out/plain", Way::Replace, "out/plain"},
        {"out/chain", Way::Replace, "real/f"},
        {"out/dangling", Way::Replace, "real/new"},
        {"out/null", Way::Through, nullptr},
    };
    // The first pass drops every file, and the second keeps them.
    for (const bool keep : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.target) + (keep ? " kept" : " dropped"));
            auto file = common::TargetFile::open(tmp.str(c.target));
            ASSERT_TRUE(file) << file.error().message();
            EXPECT_EQ(file->way(), c.way);
            ASSERT_TRUE(common::write_all(file->fd(), bytes("new")));
            if (keep) {
                ASSERT_TRUE(file->keep());
            }
        }
        // Dropped, nothing is made or changed; kept, each file holds the data and the links stay links.
        EXPECT_EQ(slurp(tmp.path() / "real/f"), keep ? "new" : "old");
        EXPECT_EQ(fs::exists(tmp.path() / "real/new"), keep);
        EXPECT_EQ(fs::exists(tmp.path() / "out/plain"), keep);
        if (keep) {
            EXPECT_EQ(slurp(tmp.path() / "real/new"), "new");
        }
    }
    // /dev/null is still the character device; it was written to, not replaced.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    for (const char* link : {"out/chain", "out/t2", "out/dangling", "out/null"}) {
        EXPECT_TRUE(fs::is_symlink(tmp.path() / link)) << link;
    }
    EXPECT_EQ(names_in(tmp.path() / "out"), (std::vector<std::string>{"chain", "dangling", "null", "plain", "t2"}));
    EXPECT_EQ(names_in(tmp.path() / "real"), (std::vector<std::string>{"f", "new"}));

    // A link to itself fails with ELOOP, a directory or a trailing '/' with EISDIR, and a missing
    // parent with ENOENT. These messages carry no path prefix.
    fs::create_symlink("loop", tmp.path() / "out/loop");
    const std::pair<const char*, const char*> refused[] = {
        {"out/loop", "Too many levels of symbolic links (os error 40)"},
        {"out", "Is a directory (os error 21)"},
        {"out/missing/", "Is a directory (os error 21)"},
        {"missing/f", "No such file or directory (os error 2)"},
    };
    for (const auto& [target, text] : refused) {
        auto file = common::TargetFile::open(tmp.str(target));
        ASSERT_FALSE(file) << target;
        EXPECT_EQ(file.error().message(), text) << target;
    }
}

// The child clears its groups and switches to uid and gid 65534, exiting with 97 if it cannot. The
// temporary directory is made 0777 so that user can create d there. Writing the 0444 file a second
// time must replace the read-only file left by the first run.
TEST(ExtractRoot, UnprivilegedUserReplacesReadOnlyFiles) {
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::all);
    const std::string dest = tmp.str("d");
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(97);
        int code = 0;
        for (const char* content : {"first", "second"}) {
            auto root = ExtractRoot::open(dest);
            if (!root || !root->write_file("dir/ro", bytes(content), 0444)) code = 1;
        }
        ::_exit(code);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    // The second content, with mode 0444, shows the replacement happened and kept the mode that
    // was asked for.
    EXPECT_EQ(slurp(tmp.path() / "d/dir/ro"), "second");
    EXPECT_EQ(mode_of(tmp.path() / "d/dir/ro"), 0444u);
}

}  // namespace
