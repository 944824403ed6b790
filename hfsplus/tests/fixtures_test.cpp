// Real volumes written by xorriso, mkfs.hfsplus, the Linux kernel driver and macOS, compared with 7-Zip.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "hfsplus/catalog.hpp"
#include "hfsplus/unicode.hpp"
#include "hfsplus/volume.hpp"
#include "test_support.hpp"

namespace {

using namespace hfstest;
using hfsplus::EntryKind;
using hfsplus::HfsVolume;

// One fixture run: the image to open, where its 7-Zip listing comes from, and whether the volume
// header must report HFSX (checked against `header().is_hfsx`).
struct FixtureCase {
    const char* image;
    const char* listing;  // stored `7zz l -slt` output, or "" to ask 7zz itself
    bool hfsx;
};

// GoogleTest calls this overload to print a parameter, so failure messages show the image name
// instead of the struct's raw bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.image; }

// Only the dfvfs image has an empty listing, so it is the one case whose listing comparison
// depends on `7zz` being installed.
const FixtureCase kFixtures[] = {
    {"basic.hfs", "basic.7z-slt.txt", false},
    {"unicode.hfs", "unicode.7z-slt.txt", false},
    {"many.hfs", "many.7z-slt.txt", false},
    {"dfvfs-hfsplus.raw", "", false},
    {"guest-hfsplus.img.gz", "guest-hfsplus.7z-slt.txt", false},
    {"guest-hfsx.img.gz", "guest-hfsx.7z-slt.txt", true},
    {"hfsx-empty.img.gz", "hfsx.7z-slt.txt", true},
    {"journaled-empty.img.gz", "journaled.7z-slt.txt", false},
};

// Opens a fixture image from memory; skips the test when the shared folder or gunzip is missing.
#define OPEN_FIXTURE_OR_SKIP(var, file)                                                        \
    auto dir_##var = fixtures_dir("hfsplus");                                                  \
    if (!dir_##var) GTEST_SKIP() << "../shared/fixtures/hfsplus is not present";               \
    auto bytes_##var = load_image(*dir_##var / (file));                                        \
    if (!bytes_##var) GTEST_SKIP() << "cannot load " << (file) << " (gunzip missing?)";        \
    auto opened_##var = HfsVolume::open(std::make_unique<common::MemorySource>(*bytes_##var)); \
    ASSERT_TRUE(opened_##var) << (file) << ": " << opened_##var.error().message();             \
    HfsVolume& var = *opened_##var

// How 7-Zip names what we show: a stored "/" (ours ":") as "_", the hard-link folder by a label.
std::string seven_zip_name(const std::string& ours) {
    // The explicit length 21 (four NULs plus the 17 visible characters) is required; constructing
    // from the bare literal would stop at the first NUL and give an empty string.
    const std::string private_folder("\0\0\0\0HFS+ Private Data", 21);
    std::string out;
    std::size_t pos = 0;
    // Using `<=` lets the loop emit an empty last part. For "/a:b/c" the parts are "", "a_b" and
    // "c", which build "/a_b/c"; `substr(1)` then returns "a_b/c". The root "/" yields "/" and
    // then "".
    while (pos <= ours.size()) {
        std::size_t slash = ours.find('/', pos);
        if (slash == std::string::npos) slash = ours.size();
        std::string part = ours.substr(pos, slash - pos);
        if (part == private_folder) part = "[HFS+ Private Data]";
        std::replace(part.begin(), part.end(), ':', '_');
        // The separator is skipped only for the leading empty part at pos 0, so every later part,
        // even an empty one, gets its "/".
        if (!out.empty() || pos > 0) out += "/";
        out += part;
        pos = slash + 1;
    }
    return out.substr(1);  // our paths begin with "/"
}

// The iNode file behind a hard-link path, as a path of the volume, or none.
std::optional<std::string> hard_link_inode_path(const HfsVolume& volume, const std::string& path) {
    // Resolution goes through the catalog directly rather than `stat`, because `stat` already
    // follows hard links and reports the iNode's size and id.
    auto resolved = hfsplus::catalog::resolve_path(volume.catalog(), path);
    if (!resolved) return std::nullopt;
    const auto* file = std::get_if<hfsplus::catalog::CatalogFile>(&resolved->record);
    // Folders, plain files and unresolvable paths all give none, so callers treat such paths as
    // their own source.
    if (!file || !file->is_hard_link()) return std::nullopt;
    // The link's `bsd.special` field carries the iNode number. For example, special 77 gives
    // "/<private folder>/iNode77", which `stat` and `seven_zip_name` can then use.
    return fmt::format("/{}/iNode{}", std::string("\0\0\0\0HFS+ Private Data", 21), file->bsd.special);
}

class RealVolume : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(RealVolume, walk_stat_listing_and_bytes_agree_with_7zip) {
    const FixtureCase& c = GetParam();
    OPEN_FIXTURE_OR_SKIP(volume, c.image);
    EXPECT_EQ(volume.header().is_hfsx, c.hfsx);

    auto walk = volume.walk();
    ASSERT_TRUE(walk) << walk.error().message();

    // Every walk path names its entry again.
    for (const auto& w : *walk) {
        auto st = volume.stat(w.path);
        ASSERT_TRUE(st) << w.path << ": " << st.error().message();
        // `stat` reports every non-directory kind, symlinks included, as File, so the walk's kind
        // is collapsed before comparing.
        EXPECT_EQ(st->kind, w.entry.kind == EntryKind::Directory ? EntryKind::Directory : EntryKind::File) << w.path;
        EXPECT_EQ(st->size, w.entry.size) << w.path;
        EXPECT_EQ(st->id, w.entry.id) << w.path;
        // `value_or(false)` makes an `exists` error fail the check the same way a false answer
        // would.
        EXPECT_EQ(volume.exists(w.path).value_or(false), true) << w.path;
    }

    // Listings: the same set of (path, folder, size) as 7-Zip, except that 7-Zip shows hard links as 0 bytes.
    std::string listing_text;
    // An empty listing string has a NUL first character, which sends control to the live `7zz`
    // run. With neither a stored listing nor the tool, the listing check is skipped.
    if (*c.listing) {
        listing_text = read_text_file(*dir_volume / c.listing);
    } else if (have_tool("7zz")) {
        TempDir tmp;
        // `run_tool` sends the tool's output into the given file, and a non-zero exit code fails
        // the test before any parsing happens.
        ASSERT_EQ(run_tool({"7zz", "l", "-slt", "-thfs", (*dir_volume / c.image).string()}, tmp.path() / "l.txt"), 0);
        listing_text = read_text_file(tmp.path() / "l.txt");
    }
    if (!listing_text.empty()) {
        // Sets make the comparison ignore order, so only the collection of (path, folder, size)
        // triples must match.
        std::set<std::tuple<std::string, bool, std::uint64_t>> theirs, ours;
        for (const auto& e : parse_7z_slt(listing_text)) theirs.emplace(e.path, e.folder, e.size);
        for (const auto& w : *walk) {
            const bool folder = w.entry.kind == EntryKind::Directory;
            std::uint64_t size = w.entry.size;
            // A hard link must first show its iNode file's size in the walk; only then is the size
            // zeroed to match how 7-Zip lists it.
            if (auto inode = hard_link_inode_path(volume, w.path)) {
                auto inode_stat = volume.stat(*inode);
                ASSERT_TRUE(inode_stat) << *inode;
                EXPECT_EQ(size, inode_stat->size) << w.path << " should show its iNode file's size";
                size = 0;
            }
            ours.emplace(seven_zip_name(w.path), folder, size);
        }
        EXPECT_EQ(ours, theirs);
    }

    // Bytes: every file equals what `7zz x` extracts (a hard link: its iNode file; a symlink: its target).
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz not installed: file contents not compared";
    TempDir out;
    TempDir image_dir;
    const fs::path image_path = image_dir.path() / "volume.img";
    // `7zz` gets the bytes already loaded into memory, so gzipped fixtures reach it decompressed.
    write_whole_file(image_path, *bytes_volume);
    ASSERT_EQ(run_tool({"7zz", "x", "-thfs", "-y", "-o" + out.path().string(), image_path.string()}), 0);
    fs::path root;
    // The extraction holds a single top-level folder named after the volume; the loop keeps the
    // last (only) entry as the root.
    for (const auto& d : fs::directory_iterator(out.path())) root = d.path();  // the volume's own folder
    std::size_t compared = 0;
    for (const auto& w : *walk) {
        if (w.entry.kind == EntryKind::Directory) continue;
        auto ours = volume.read_file(w.path);
        ASSERT_TRUE(ours) << w.path << ": " << ours.error().message();
        EXPECT_EQ(ours->size(), w.entry.size) << w.path;
        std::string source = w.path;
        // A hard link has no extracted file of its own name to compare, so the comparison uses its
        // iNode file inside the private folder.
        if (auto inode = hard_link_inode_path(volume, w.path)) source = *inode;
        const fs::path theirs = root / seven_zip_name(source);
        // For a symlink, `read_file` returns the link's target text, while `7zz` extracts a real
        // symlink, so the target is compared instead of file contents.
        if (w.entry.kind == EntryKind::Symlink) {
            const std::string target = fs::read_symlink(theirs).string();
            EXPECT_EQ(std::string(ours->begin(), ours->end()), target) << w.path;
        } else {
            EXPECT_TRUE(*ours == read_whole_file(theirs)) << w.path;
        }
        // The streaming read must agree with the buffered one, both in its returned count and in
        // the bytes the sink received.
        common::CountingSink counter;
        auto n = volume.read_file_to(w.path, counter);
        ASSERT_TRUE(n) << w.path;
        EXPECT_EQ(*n, ours->size());
        EXPECT_EQ(counter.count(), ours->size());
        ++compared;
    }
    RecordProperty("files_compared", static_cast<int>(compared));
}

// GoogleTest parameter names may hold only letters, digits and underscores, so
// "guest-hfsplus.img.gz" becomes "guest_hfsplus_img_gz".
INSTANTIATE_TEST_SUITE_P(Fixtures, RealVolume, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                             std::string n = info.param.image;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(RealVolumeDetails, unicode_names_follow_the_tn1150_fold_table) {
    OPEN_FIXTURE_OR_SKIP(volume, "unicode.hfs");
    auto listed = volume.list_directory("/uni");
    ASSERT_TRUE(listed);
    // The expected count is fixed by the fixture; the loops below rely on every name it lists.
    ASSERT_EQ(listed->size(), 21u);
    // Each stored name is found by its own spelling (with a smaller fold table most were not).
    for (const auto& e : *listed) {
        auto st = volume.stat("/uni/" + e.name);
        ASSERT_TRUE(st) << e.name << ": " << st.error().message();
        EXPECT_EQ(st->id, e.id) << e.name;
    }
    // ... and by the other case, where TN1150 folds it: Cyrillic, Greek, Armenian, fullwidth, Roman numerals, DŽ.
    const std::pair<const char*, const char*> other_case[] = {
        {"ДОКУМЕНТЫ", "Документы"},
        {"АРХИВ", "архив"},
        {"σb", "Σb"},
        {"ΩA", "ωa"},
        {"ա", "Ա"},
        {"ｚ", nullptr},
        {"ａz", "Ａz"},
        {"ǆa", "Ǆa"},
        {"Ǆb", "ǆb"},
        {"ⅰz", "Ⅰz"},
        {"AB", "ab"},
        {"ac", "a\u200cc"},
    };
    // Maps each stored name to its catalog id so that case-variant lookups can be checked against
    // the record they should reach.
    std::map<std::string, std::uint32_t> id_of;
    for (const auto& e : *listed) id_of[e.name] = e.id;
    for (const auto& [asked, stored] : other_case) {
        auto st = volume.stat(std::string("/uni/") + asked);
        // A null stored name means the asked spelling must not resolve, and the failure must be
        // FileNotFound rather than some other error.
        if (!stored) {
            ASSERT_FALSE(st) << asked;
            EXPECT_EQ(st.error().kind, hfsplus::HfsPlusError::Kind::FileNotFound);
            continue;
        }
        ASSERT_TRUE(st) << asked << ": " << st.error().message();
        EXPECT_EQ(st->id, id_of.at(stored)) << asked;
    }
    // İ (U+0130) and ß are not folded by TN1150: "ix" and "İx", "ss" and "ß" stay apart.
    EXPECT_NE(volume.stat("/uni/ix")->id, volume.stat("/uni/İx")->id);
    EXPECT_NE(volume.stat("/uni/ss")->id, volume.stat("/uni/ß")->id);
}

TEST(RealVolumeDetails, linux_driver_volume_hard_links_overflow_extents_and_names) {
    OPEN_FIXTURE_OR_SKIP(volume, "guest-hfsplus.img.gz");
    // A non-zero extents root shows the overflow tree actually holds records, which frag.bin
    // needs.
    EXPECT_EQ(volume.catalog_header().root_node, 3u);
    EXPECT_GT(volume.extents_header().root_node, 0u);

    // frag.bin has more than eight runs: eight inline, the rest in the extents-overflow file.
    auto frag = volume.stat("/frag.bin");
    ASSERT_TRUE(frag);
    // The stat count covers only the eight inline runs, while the full 8400 bytes can be read only
    // by following the overflow records.
    EXPECT_EQ(frag->data_fork_extents, 8u);
    auto frag_bytes = volume.read_file("/frag.bin");
    ASSERT_TRUE(frag_bytes) << frag_bytes.error().message();
    EXPECT_EQ(frag_bytes->size(), 8400u);

    // Both names of the hard-linked pair read the iNode file's 12 bytes.
    auto hello = volume.read_file("/hello.txt");
    auto linked = volume.read_file("/hardlink.txt");
    ASSERT_TRUE(hello) << hello.error().message();
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(hello->size(), 12u);
    EXPECT_EQ(*hello, *linked);
    EXPECT_EQ(volume.stat("/hello.txt")->size, 12u);

    // "a:b" is stored as "a/b"; the private folder's name begins with four NULs and is still reachable.
    auto listed = volume.list_directory("/");
    ASSERT_TRUE(listed);
    const auto names = names_of(*listed);
    EXPECT_NE(std::find(names.begin(), names.end(), "a:b"), names.end());
    EXPECT_TRUE(volume.read_file("/a:b"));
    // The leading "/" makes this a path; `substr(1)` gives the bare name that the listing holds.
    const std::string private_folder("/\0\0\0\0HFS+ Private Data", 22);
    EXPECT_EQ(names.back(), private_folder.substr(1)) << "U+0000 sorts after every other unit";
    auto inner = volume.list_directory(private_folder);
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->size(), 1u);
    // `rfind` with position 0 is a prefix test: it returns 0 only when the name starts with
    // "iNode".
    EXPECT_EQ(inner->front().name.rfind("iNode", 0), 0u);
    EXPECT_TRUE(volume.stat("/документы")) << "Cyrillic folds under TN1150";
}

TEST(RealVolumeDetails, deep_catalog_of_many_files) {
    OPEN_FIXTURE_OR_SKIP(volume, "many.hfs");
    // With 512-byte blocks and 200 entries in each of three folders, the catalog grows to four
    // levels, so lookups cross several index levels.
    EXPECT_EQ(volume.catalog_header().tree_depth, 4u);
    EXPECT_EQ(volume.header().block_size, 512u);
    for (const char* d : {"/d1", "/d2", "/d3"}) {
        auto listed = volume.list_directory(d);
        ASSERT_TRUE(listed) << d;
        EXPECT_EQ(listed->size(), 200u) << d;
    }
    // The folders are listed as "/d3" but read as "/D3/...", which relies on case-folding name
    // comparison on this HFS+ volume.
    auto last = volume.read_file("/D3/FILE_WITH_A_LONGISH_NAME_200.TXT");
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(std::string(last->begin(), last->end()), "d3200");
}

TEST(RealVolumeDetails, hfsx_keeps_case_apart) {
    OPEN_FIXTURE_OR_SKIP(volume, "guest-hfsx.img.gz");
    EXPECT_EQ(volume.catalog_header().key_compare_type, hfsplus::catalog::kBinaryCompare);
    EXPECT_EQ(volume.name_order(), hfsplus::catalog::NameOrder::Binary);
    auto upper = volume.stat("/README");
    auto lower = volume.stat("/readme");
    ASSERT_TRUE(upper);
    ASSERT_TRUE(lower);
    EXPECT_NE(upper->id, lower->id);
    auto mixed = volume.stat("/Readme");
    ASSERT_FALSE(mixed);
    // The message names only the final path component that failed to match.
    EXPECT_EQ(mixed.error().message(), "file not found: Readme");
    // An empty path lists the root, as "/" does.
    auto listed = volume.list_directory("");
    ASSERT_TRUE(listed);
    // Binary order: upper case before lower case, Σ (U+03A3) before σ (U+03C3).
    const std::vector<std::string> expected{
        std::string("\0\0\0\0HFS+ Private Data", 21), "B", "Dir", "README", "a", "readme", "Σb", "σa"};
    EXPECT_EQ(names_of(*listed), expected);
}

TEST(RealVolumeDetails, macos_volume_symlink_resource_fork_and_private_folders) {
    OPEN_FIXTURE_OR_SKIP(volume, "dfvfs-hfsplus.raw");
    auto rsrc = volume.stat("/a_directory/a_resourcefork");
    ASSERT_TRUE(rsrc);
    EXPECT_EQ(rsrc->size, 0u);
    EXPECT_EQ(rsrc->resource_fork_size, 17u);
    auto link = volume.stat("/a_link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind, EntryKind::File) << "stat reports the record, a file";
    // 0xA000 in the file-type bits of the BSD mode marks a symbolic link.
    EXPECT_EQ(link->mode & 0xF000, 0xA000);
    auto target = volume.read_file("/a_link");
    ASSERT_TRUE(target);
    EXPECT_EQ(std::string(target->begin(), target->end()), "a_directory/another_file");
    auto root = volume.stat("/");
    ASSERT_TRUE(root);
    // The root folder always has catalog id 2 in HFS+.
    EXPECT_EQ(root->id, 2u);
    EXPECT_EQ(root->kind, EntryKind::Directory);
    // The second private directory's name ends in a carriage return, and the lookup must match
    // that character exactly.
    EXPECT_TRUE(volume.stat("/.HFS+ Private Directory Data\r"));
}

TEST(RealVolumeDetails, classic_hfs_is_refused_by_signature) {
    auto dir = fixtures_dir("hfsplus");
    if (!dir) GTEST_SKIP() << "../shared/fixtures/hfsplus is not present";
    auto bytes = load_image(*dir / "classic-hfs.img.gz");
    if (!bytes) GTEST_SKIP() << "gunzip missing";
    auto volume = HfsVolume::open(std::make_unique<common::MemorySource>(*bytes));
    ASSERT_FALSE(volume);
    // 0x4244 is the classic HFS signature; the message lists the two signatures the opener
    // accepts, HFS+ and HFSX.
    EXPECT_EQ(volume.error().message(), "invalid HFS+ signature: 0x4244 (expected 0x482B or 0x4858)");
}

}  // namespace
