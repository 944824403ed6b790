// Building newc archives: exact layout, what GNU cpio and bsdtar make of the output, the 32-bit limits,
// and a payload round trip through the PBZX writer and reader.

#include <sys/mman.h>

#include "pbzx/archive.hpp"
#include "pbzx/cpio.hpp"
#include "pbzx/cpio_builder.hpp"
#include "pbzx/writer.hpp"
#include "test_support.hpp"

namespace {

using namespace pbzx_test;

// 110 bytes is the whole newc header: 6 magic characters plus 13 fields of 8 hex digits.
std::string header_text(const Bytes& archive, std::size_t at = 0) {
    return std::string(archive.begin() + at, archive.begin() + at + 110);
}

// Builds the expected header text: the newc magic followed by each value as 8 upper-case hex
// digits, in field order.
std::string fields(std::initializer_list<std::uint32_t> values) {
    std::string s = "070701";
    for (auto v : values) s += fmt::format("{:08X}", v);
    return s;
}

TEST(CpioBuilder, TrailerOnlyArchive) {
    Bytes a = pbzx::CpioBuilder().finish();
    // 110 header bytes plus the 11-byte "TRAILER!!!" name with its NUL make 121, padded to 124.
    ASSERT_EQ(a.size(), 124u);
    // With no entries, the trailer gets inode 1; nlink is 1 and namesize is 11.
    EXPECT_EQ(header_text(a), fields({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 11, 0}));
    EXPECT_EQ(std::string(a.begin() + 110, a.end()), std::string("TRAILER!!!\0\0\0\0", 14));
}

TEST(CpioBuilder, WorkedLayouts) {
    {
        pbzx::CpioBuilder b;
        ASSERT_TRUE(b.add_directory("./usr/bin", 0755));
        // "./usr/bin" is 9 characters plus a NUL, and 110 + 10 = 120 is already a multiple of 4.
        EXPECT_EQ(b.size(), 120u);  // 110 + 10 needs no padding
        Bytes a = std::move(b).finish();
        // 120 for the directory plus 124 for the trailer.
        ASSERT_EQ(a.size(), 244u);
        // 0x41ED is 040755, a directory with 0755; the trailer then takes inode 2.
        EXPECT_EQ(header_text(a), fields({1, 0x41ED, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0}));
        EXPECT_EQ(std::string(a.begin() + 110, a.begin() + 120), std::string("./usr/bin\0", 10));
        EXPECT_EQ(header_text(a, 120), fields({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 11, 0}));
    }
    {
        pbzx::CpioBuilder b;
        ASSERT_TRUE(b.add_file("a", bytes_of("hi"), 0644));
        // 110 + 2 = 112 for the header and name, then 2 data bytes padded to 4, giving 116.
        EXPECT_EQ(b.size(), 116u);
        Bytes a = std::move(b).finish();
        ASSERT_EQ(a.size(), 240u);
        // 0x81A4 is 0100644, a regular file; filesize 2 and namesize 2.
        EXPECT_EQ(header_text(a), fields({1, 0x81A4, 0, 0, 1, 0, 2, 0, 0, 0, 0, 2, 0}));
        EXPECT_EQ(std::string(a.begin() + 110, a.begin() + 116), std::string("a\0hi\0\0", 6));
        // The first 14 characters are the magic and the inode field.
        EXPECT_EQ(header_text(a, 116).substr(0, 14), fields({2}));
    }
    {
        pbzx::CpioBuilder b;
        ASSERT_TRUE(b.add_directory("d", 0100755));  // the caller's type bits are replaced
        ASSERT_TRUE(b.add_symlink("l", "../lib"));
        Bytes a = std::move(b).finish();
        // Offset 14 is the mode field; only the directory type and 0755 remain.
        EXPECT_EQ(header_text(a).substr(14, 8), "000041ED");
        // The directory entry ends at 112; 0xA1FF is 0120777, and the symlink's data is its 6-byte
        // target.
        EXPECT_EQ(header_text(a, 112), fields({2, 0xA1FF, 0, 0, 1, 0, 6, 0, 0, 0, 0, 2, 0}));
        // At 112 + 110 = 222: the name "l" with its NUL ends at 224, and the 6-byte target is
        // padded by 2.
        EXPECT_EQ(std::string(a.begin() + 222, a.begin() + 232), std::string("l\0../lib\0\0", 10));
    }
}

// Covers directories, a setuid file, an empty file, a symlink, a name with spaces, and a 1001-byte
// file whose length is not a multiple of 4.
pbzx::CpioBuilder sample_tree() {
    pbzx::CpioBuilder b;
    EXPECT_TRUE(b.add_directory("./usr", 0755));
    EXPECT_TRUE(b.add_directory("./usr/bin", 0700));
    EXPECT_TRUE(b.add_file("./usr/bin/tool", bytes_of("#!/bin/sh\necho tool\n"), 04755));
    EXPECT_TRUE(b.add_file("./usr/bin/private", bytes_of("secret"), 0600));
    EXPECT_TRUE(b.add_file("./usr/empty", {}, 0644));
    EXPECT_TRUE(b.add_symlink("./usr/link", "bin/tool"));
    EXPECT_TRUE(b.add_file("./usr/name with spaces", Bytes(1001, 'z'), 0640));
    return b;
}

TEST(CpioBuilder, OutputListsBackWithWhatWasGiven) {
    Bytes a = sample_tree().finish();
    auto l = pbzx::CpioReader(a).list();
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(l->size(), 7u);
    EXPECT_EQ((*l)[2].path, "./usr/bin/tool");
    // 0104755 is the regular-file type bits plus setuid and 0755.
    EXPECT_EQ((*l)[2].mode, 0104755u);
    EXPECT_EQ((*l)[5].link_target, "bin/tool");
    EXPECT_EQ((*l)[6].size, 1001u);
    // A zero sum shows uid, gid and mtime are all written as 0 for every entry.
    for (const auto& e : *l) EXPECT_EQ(e.uid + e.gid + e.mtime, 0u) << e.path;
}

TEST(CpioBuilder, GnuCpioAndBsdtarListItAsWeDo) {
    Bytes a = sample_tree().finish();
    TempDir tmp;
    write_whole_file(tmp.path() / "a.cpio", a);
    const auto ours = as_listed(pbzx::CpioReader(a).list().value());
    int tools = 0;
    if (have_tool("cpio")) {
        ++tools;
        // TZ=UTC fixes the printed times and -n prints numeric ids, so the listing can match ours
        // exactly.
        auto r = run_shell("TZ=UTC cpio -itv -n --quiet < " + shell_quote(tmp.str("a.cpio")));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(parse_tool_listing(r.out), ours) << r.out;
    }
    if (have_tool("bsdtar")) {
        ++tools;
        auto r = run_shell("TZ=UTC bsdtar -tvf " + shell_quote(tmp.str("a.cpio")));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(parse_tool_listing(r.out), ours) << r.out;
    }
    // The test skips only when neither tool ran; one tool alone is enough.
    if (tools == 0) GTEST_SKIP() << "neither cpio nor bsdtar is installed";
}

TEST(CpioBuilder, GnuCpioAndBsdtarExtractItAsWeDo) {
    Bytes a = sample_tree().finish();
    TempDir tmp;
    write_whole_file(tmp.path() / "a.cpio", a);
    ASSERT_TRUE(pbzx::CpioReader(a).extract_path("/", tmp.str("ours")));
    int links = 0;
    auto ours = snapshot(tmp.path() / "ours");
    int tools = 0;
    for (auto [tool, command] :
         {std::pair{"cpio", "cd {} && cpio -idm --quiet < {}"}, std::pair{"bsdtar", "cd {} && bsdtar -xf {}"}}) {
        if (!have_tool(tool)) continue;
        ++tools;
        SCOPED_TRACE(tool);
        fs::path out = tmp.path() / tool;
        fs::create_directory(out);
        ASSERT_EQ(run_shell(
                      fmt::format(fmt::runtime(command), shell_quote(out.string()), shell_quote(tmp.str("a.cpio"))))
                      .status,
                  0);
        auto theirs = snapshot(out);
        // The symlink's target is checked here; symlinks are then counted and removed from the
        // tool's tree before it is compared with ours.
        ASSERT_EQ(theirs["usr/link"], (TreeNode{'l', 0, "bin/tool"}));
        links = 0;
        for (auto it = theirs.begin(); it != theirs.end();)
            it = it->second.kind == 'l' ? (++links, theirs.erase(it)) : std::next(it);
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(links, 1);
    }
    if (tools == 0) GTEST_SKIP() << "neither cpio nor bsdtar is installed";
}

TEST(CpioBuilder, RefusesSizesThatNewcCannotHold) {
    // A 4 GiB + 1 view over address space that is never touched: the limits are checked first.
    const std::size_t span = (std::size_t{1} << 32) + 1;
    // PROT_READ with MAP_NORESERVE reserves address space without backing it; the test relies on
    // the limits being checked before any data byte is read.
    void* p = ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    const auto* base = static_cast<const std::uint8_t*>(p);
    pbzx::CpioBuilder b;
    ASSERT_TRUE(b.add_file("before", bytes_of("x")));
    const std::size_t before = b.size();

    // 2^32 bytes is one more than a 32-bit filesize can hold.
    auto big = b.add_file("big", std::span(base, std::size_t{1} << 32));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(),
              "Invalid CPIO archive: entry data of 4294967296 bytes does not fit the 32-bit newc filesize field");
    // Even before the NUL is added, this name is 0xFFFFFFFF bytes long, which is over the namesize
    // limit.
    auto long_name = b.add_directory(std::string_view(reinterpret_cast<const char*>(base), 0xFFFFFFFF));
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().message(),
              "Invalid CPIO archive: entry name of 4294967295 bytes does not fit the 32-bit newc namesize field");
    // Refused entries leave the builder's size unchanged.
    EXPECT_EQ(b.size(), before);
    ::munmap(p, span);
}

// Storage that refuses to grow past a set length, as an allocator out of memory would.
class CappedStorage {
public:
    explicit CappedStorage(std::size_t cap = 0) : cap_(cap) {}
    std::uint8_t* extend(std::size_t n) {
        // Throws the way an exhausted allocator would, once the total would exceed the cap.
        if (bytes_.size() + n > cap_) throw std::bad_alloc();
        bytes_.resize(bytes_.size() + n);
        return bytes_.data() + bytes_.size() - n;
    }
    std::size_t size() const { return bytes_.size(); }
    Bytes bytes_;
    std::size_t cap_;
};

TEST(CpioBuilder, StorageThatCannotGrowLeavesTheBuilderAsItWas) {
    // The failed entry takes no inode and leaves no bytes: the archive reads as if it was never tried.
    pbzx::BasicCpioBuilder<CappedStorage> b(CappedStorage(120 + 124));
    ASSERT_TRUE(b.add_file("a", bytes_of("hi")));
    EXPECT_THROW((void)b.add_file("big", Bytes(200, 'x')), std::bad_alloc);
    EXPECT_EQ(b.size(), 116u);
    CappedStorage done = std::move(b).finish();
    Bytes expected = [] {
        pbzx::CpioBuilder plain;
        EXPECT_TRUE(plain.add_file("a", bytes_of("hi")));
        return std::move(plain).finish();
    }();
    // A byte-for-byte match also shows the trailer received the same inode as in the plain
    // archive, so the failed entry consumed none.
    EXPECT_EQ(done.bytes_, expected);
}

TEST(CpioBuilder, PayloadRoundTripThroughPbzx) {
    Bytes cpio = sample_tree().finish();
    TempDir tmp;
    {
        // A chunk size of 256 forces several chunks, including stored ones where compression does
        // not pay.
        auto w = pbzx::PbzxWriter::create_file(tmp.str("Payload"), 256);
        ASSERT_TRUE(w);
        // Splitting at 700, which is not a multiple of 256, makes each call end with a short
        // chunk.
        ASSERT_TRUE(w->write_cpio(std::span(cpio).first(700)));
        ASSERT_TRUE(w->write_cpio(std::span(cpio).subspan(700)));
        ASSERT_TRUE(std::move(*w).finish());
    }
    auto archive = pbzx::Archive::open(tmp.str("Payload"));
    ASSERT_TRUE(archive) << archive.error().message();
    EXPECT_EQ(Bytes(archive->data().begin(), archive->data().end()), cpio);
    EXPECT_EQ(text_of(archive->extract_file("./usr/bin/private").value()), "secret");
    auto stats = archive->extract_all(tmp.str("out"));
    ASSERT_TRUE(stats);
    // These match sample_tree's four regular files, two directories and one symlink, with 20 + 6 +
    // 0 + 1001 data bytes.
    EXPECT_EQ(*stats, (common::ExtractStats{4, 2, 1, 20 + 6 + 0 + 1001}));
}

}  // namespace
