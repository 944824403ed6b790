// Reading cpio archives: listings against GNU cpio and bsdtar, header parsing in both variants, names,
// and the messages of malformed headers.

#include "pbzx/archive.hpp"
#include "pbzx/cpio.hpp"
#include "test_support.hpp"

namespace {

using namespace pbzx_test;

// A fresh reader per call, so each listing starts at the archive's first byte.
pbzx::Result<std::vector<pbzx::FileEntry>> list_of(const Bytes& b) { return pbzx::CpioReader(b).list(); }

// Turns the result into a string, "(no error)" on success, so one table of expected messages can
// also hold archives that must parse.
std::string list_error(const Bytes& b) {
    auto r = list_of(b);
    return r ? std::string("(no error)") : r.error().message();
}

// Our listing of each fixture must have eight entries and match the verbose listings of GNU cpio
// and bsdtar, each checked only where that tool is installed. TZ=UTC keeps the tools' time column
// independent of the host's zone, and stderr is dropped so that only listing lines get parsed.
TEST(CpioFixtures, ListingMatchesGnuCpioAndBsdtar) {
    const fs::path dir = fixtures_path("pkg") / "out/cpio";
    REQUIRE_FIXTURE(dir);
    for (const char* name : {"gnu-newc.cpio", "gnu-odc.cpio", "bsd-newc.cpio", "bsd-odc.cpio"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        auto ours = list_of(read_whole_file(file));
        ASSERT_TRUE(ours) << ours.error().message();
        const auto expected = as_listed(*ours);
        EXPECT_EQ(expected.size(), 8u);
        if (have_tool("cpio")) {
            auto r = run_shell("TZ=UTC cpio -itv -n --quiet < " + shell_quote(file.string()) + " 2>/dev/null");
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(parse_tool_listing(r.out), expected) << r.out;
        }
        if (have_tool("bsdtar")) {
            auto r = run_shell("TZ=UTC bsdtar -tvf " + shell_quote(file.string()) + " 2>/dev/null");
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(parse_tool_listing(r.out), expected) << r.out;
        }
    }
}

TEST(CpioFixtures, OdcSizesKeepTheir33rdBit) {
    // An odc entry declaring 4 GiB + 3 bytes but holding 3: cut to 32 bits it would read "fine"; both
    // reference tools report 4294967299 and a truncated archive.
    const fs::path file = fixtures_path("pkg") / "out/cpio/odc-4g-declared.cpio";
    REQUIRE_FIXTURE(file);
    Bytes b = read_whole_file(file);
    pbzx::CpioReader reader(b);
    auto h = reader.read_header();
    ASSERT_TRUE(h && *h);
    // 4294967299 is 2^32 + 3, so the 33rd bit survived parsing. With it the reader expects 4 GiB
    // of data and runs out, where a 32-bit size of 3 would have matched the bytes present.
    EXPECT_EQ((*h)->filesize, 4294967299ull);
    EXPECT_EQ(list_error(b), "I/O error: failed to fill whole buffer");
    auto f = pbzx::CpioReader(b).extract_file("./big");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, pbzx::PbzxError::Kind::Io);
}

// Zero bytes count as an archive with no entries: list returns nothing, extract_file reports not
// found, and extract_path still creates the nested destination and returns zeroed stats.
TEST(CpioReader, EmptyDataIsAnEmptyArchive) {
    const Bytes b;
    pbzx::CpioReader reader(b);
    auto l = reader.list();
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->empty());
    auto f = reader.extract_file("anything");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "File not found: anything");
    TempDir tmp;
    auto s = reader.extract_path("/", tmp.str("created/below"));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, common::ExtractStats{});
    EXPECT_TRUE(fs::is_directory(tmp.path() / "created/below"));
}

TEST(CpioReader, DataThatIsNotAKnownCpioIsRefusedByEveryOperation) {
    // A runtime format string whose {} receives the byte order; fmt::runtime is needed because it
    // is not a compile-time literal.
    const std::string binary =
        "Invalid CPIO archive: Not a cpio archive this reader knows: the old binary format (magic "
        "0o070707 as a {}-endian 16-bit word); only the odc and newc formats are read";
    // The quoted starts show at most six bytes: control bytes are escaped, invalid bytes become
    // U+FFFD, and "07070" is five bytes, one short of a magic. {0xC7, 0x71} is the word 0x71C7
    // (octal 070707) stored low byte first, hence the "little" message; the swapped pair gives
    // "big".
    const std::pair<Bytes, std::string> cases[] = {
        {bytes_of("07070"), "Invalid CPIO archive: Not a cpio archive: it starts with \"07070\""},
        {bytes_of("PK\3\4 and more bytes than a header needs"),
         "Invalid CPIO archive: Not a cpio archive: it starts with \"PK\\u{3}\\u{4} a\""},
        {Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
         "Invalid CPIO archive: Not a cpio archive: it starts with \"\uFFFDPNG\\r\\n\""},
        {Bytes(4096, 0), "Invalid CPIO archive: Not a cpio archive: it starts with \"\\0\\0\\0\\0\\0\\0\""},
        {Bytes{0xC7, 0x71, 0, 0, 0, 0, 0, 0}, fmt::format(fmt::runtime(binary), "little")},
        {Bytes{0x71, 0xC7, 0, 0, 0, 0, 0, 0}, fmt::format(fmt::runtime(binary), "big")},
    };
    // list, extract_file and extract_path must each reject the data with the identical message.
    for (const auto& [b, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(list_error(b), message);
        auto f = pbzx::CpioReader(b).extract_file("anything");
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), message);
        TempDir tmp;
        auto s = pbzx::CpioReader(b).extract_path("/", tmp.str("dest"));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), message);
    }
}

TEST(CpioReader, CrcEntriesMustSumToTheirCheckField) {
    // "070702" is newc with the sum of a regular file's data bytes (mod 2^32) in the check field; links
    // and directories carry 0 whatever their data.
    auto crc = [](std::string_view name, std::uint32_t mode, const Bytes& data, std::uint32_t check) {
        Bytes n = bytes_of(std::string(name) + '\0');
        Bytes b = newc_raw({1, mode, 0, 0, 1, 0, static_cast<std::uint32_t>(data.size()), 0, 0, 0, 0,
                            static_cast<std::uint32_t>(n.size()), check},
                           n, data, "070702");
        return b;
    };
    const Bytes data = {0xFF, 0xFE, 0x01};  // sums to 0x1FE
    // The symlink's data "a" would sum to 0x61, yet its check field 0 is accepted, as is the
    // directory's.
    const Bytes good = concat(
        {crc("d", 040755, {}, 0), crc("l", 0120777, bytes_of("a"), 0), crc("a", 0100644, data, 0x1FE), newc_trailer()});
    auto l = list_of(good);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->size(), 3u);
    EXPECT_EQ(pbzx::CpioReader(good).extract_file("a").value(), data);

    const Bytes bad = concat({crc("a", 0100644, data, 0x1FF), newc_trailer()});
    // Both values are printed as eight hex digits, followed by the entry name.
    const std::string message = "Corrupted data: data sums to 0x000001fe, not its check field 0x000001ff: a";
    EXPECT_EQ(list_error(bad), message);
    auto f = pbzx::CpioReader(bad).extract_file("a");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, pbzx::PbzxError::Kind::CorruptedData);
    EXPECT_EQ(f.error().message(), message);
    TempDir tmp;
    auto s = pbzx::CpioReader(bad).extract_path("/", tmp.str("dest"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), message);
    // The failing entry leaves no file behind in dest.
    EXPECT_FALSE(fs::exists(tmp.path() / "dest/a"));
}

TEST(CpioReader, NamesDropExactlyOneTerminatingNul) {
    auto name_field = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    const std::pair<std::string_view, std::string> cases[] = {
        {std::string_view("./a\0", 4), "./a"},
        {"abc", "abc"},  // no NUL: the last character stays
        {std::string_view("a\0\0", 3), std::string("a\0", 2)},
    };
    for (const auto& [field, expected] : cases) {
        Bytes n = name_field(field);
        // namesize is the full field length, so the name ends where namesize says, whether or not
        // the field holds a NUL.
        Bytes b =
            concat({newc_raw({1, 0100644, 0, 0, 1, 0, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(n.size()), 0}, n, {}),
                    newc_trailer()});
        auto l = list_of(b);
        ASSERT_TRUE(l) << l.error().message();
        ASSERT_EQ(l->size(), 1u);
        EXPECT_EQ((*l)[0].path, expected);
    }
}

TEST(CpioReader, OdcFieldsAreTrimmedOctalAndMtimeKeepsItsLow32Bits) {
    Bytes n = bytes_of(std::string("./x\0", 4));
    // dev, ino, mode, uid, gid, nlink, rdev, mtime, namesize, filesize; blanks of several kinds around
    // the digits, including U+3000 IDEOGRAPHIC SPACE.
    Bytes b = concat({odc_raw({"000000", " 12\t  ", "100755",
                               "\xE3\x80\x80"
                               "765",
                               "   +21", "000001", "001003", "77777777777", "000004", "00000000003"},
                              n, bytes_of("abc")),
                      odc("TRAILER!!!", 0)});
    pbzx::CpioReader reader(b);
    EXPECT_EQ(reader.variant(), pbzx::CpioVariant::Odc);
    auto h = reader.read_header();
    ASSERT_TRUE(h && *h) << (h ? "" : h.error().message());
    EXPECT_EQ((*h)->ino, 012u);
    EXPECT_EQ((*h)->mode, 0100755u);
    EXPECT_EQ((*h)->uid, 0765u);
    EXPECT_EQ((*h)->gid, 021u);
    EXPECT_EQ((*h)->rdevmajor, 01003u >> 8);
    EXPECT_EQ((*h)->rdevminor, 01003u & 0xFF);
    EXPECT_EQ((*h)->mtime, 4294967295u);
    EXPECT_EQ((*h)->filesize, 3u);
    auto l = list_of(b);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].mtime, 4294967295u);
    EXPECT_EQ(pbzx::CpioReader(b).extract_file("./x").value(), bytes_of("abc"));
}

struct BadHeader {
    std::string name;
    Bytes archive;
    std::string error;
};

std::vector<BadHeader> bad_headers() {
    // Builds a newc header by hand: magic, ino 1, the given mode field, and then eleven fields of
    // which index 9, namesize, is 2 for the name "a\0". No data or trailer follows, so a parseable
    // mode field lists without error.
    auto with_mode_field = [](std::string mode_field) {
        std::string h = "070701" + fmt::format("{:08X}", 1) + mode_field;
        for (int i = 0; i < 11; ++i) h += i == 9 ? "00000002" : "00000000";
        return concat({bytes_of(h), Bytes{'a', 0}});
    };
    const Bytes first = newc(1, "./first", 0100644, bytes_of("12345"));  // 110 + 8 + 2 pad + 5 + 3 pad = 128
    Bytes odc_blank = odc("./x", 0100644);
    std::fill(odc_blank.begin() + 6 + 6, odc_blank.begin() + 6 + 12, ' ');  // the ino field
    Bytes missing_name_pad = newc(1, "ab", 0100644);                        // 110 + 3 = 113, three padding bytes
    // The 114th byte is the first of the three padding bytes, so two are missing and reading the
    // padding fails short.
    missing_name_pad.resize(114);
    Bytes missing_data_pad = newc(1, "abc", 0100644, bytes_of("x"));  // 116 + 1 data + 3 padding
    // 118 is 116 plus the data byte plus one padding byte, so two of the three padding bytes after
    // the data are missing.
    missing_data_pad.resize(118);
    const std::string short_read = "I/O error: failed to fill whole buffer";
    // Offsets in the magic messages are 128 because first occupies exactly 128 bytes. The huge
    // sizes have only a few bytes behind them and must end in the plain short-read error.
    return {
        {"hex_digit_out_of_range", with_mode_field("0000G1A4"),
         "Invalid CPIO archive: Invalid hex value '0000G1A4': invalid digit found in string"},
        {"blank_in_newc_field", with_mode_field("000 81A4"),
         "Invalid CPIO archive: Invalid hex value '000 81A4': invalid digit found in string"},
        {"leading_plus_is_accepted", with_mode_field("+00081A4"), "(no error)"},
        {"not_utf8_in_field",
         with_mode_field("\xFF"
                         "0000000"),
         "Invalid CPIO archive: Invalid UTF-8 in header: invalid utf-8 sequence of 1 bytes from index 0"},
        {"cut_utf8_in_field", with_mode_field("0000000\xE2"),
         "Invalid CPIO archive: Invalid UTF-8 in header: incomplete utf-8 byte sequence from index 7"},
        {"blank_odc_field", odc_blank,
         "Invalid CPIO archive: Invalid octal value '      ': cannot parse integer from empty string"},
        {"eight_in_odc_field",
         [] {
             Bytes b = odc("./x", 0100644);
             b[6 + 12 + 5] = '8';  // last digit of the mode field
             return b;
         }(),
         "Invalid CPIO archive: Invalid octal value '100648': invalid digit found in string"},
        {"name_not_utf8",
         concat({newc_raw({1, 0100644, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 0}, Bytes{'a', 0xC3, 0}, {}), newc_trailer()}),
         "Invalid CPIO archive: Invalid filename: incomplete utf-8 byte sequence from index 1"},
        {"second_magic_wrong", concat({first, bytes_of("070708"), Bytes(200, '0')}),
         "Invalid CPIO archive: Invalid CPIO magic at offset 128: \"070708\""},
        {"magic_with_control_and_bad_bytes", concat({first, Bytes{'0', '7', 1, 0xFF, '0', '7'}, Bytes(200, '0')}),
         "Invalid CPIO archive: Invalid CPIO magic at offset 128: \"07\\u{1}\xEF\xBF\xBD"
         "07\""},
        {"cut_header", Bytes(first.begin(), first.begin() + 60), short_read},
        {"name_padding_missing", missing_name_pad, short_read},
        {"data_padding_missing", missing_data_pad, short_read},
        {"huge_namesize", newc_raw({1, 0100644, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0}, {}, bytes_of("abc")),
         short_read},
        {"huge_filesize", newc_raw({1, 0100644, 0, 0, 1, 0, 0xFFFFFFFF, 0, 0, 0, 0, 2, 0}, Bytes{'a', 0}, {}),
         short_read},
    };
}

class CpioBadHeader : public ::testing::TestWithParam<BadHeader> {};

TEST_P(CpioBadHeader, ListingFailsWithItsMessage) { EXPECT_EQ(list_error(GetParam().archive), GetParam().error); }

// The test name is taken from each row's name field, which is already a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cpio, CpioBadHeader, ::testing::ValuesIn(bad_headers()),
                         [](const auto& info) { return info.param.name; });

// Up to five '0' bytes follow the last entry with no trailer. That is fewer than the six bytes of
// a magic, and the listing must end there without error.
TEST(CpioReader, StrayBytesAfterTheLastEntryAreNotAHeader) {
    for (std::size_t extra = 1; extra <= 5; ++extra) {
        Bytes b = concat({newc(1, "a", 0100644, bytes_of("x")), Bytes(extra, '0')});
        auto l = list_of(b);
        ASSERT_TRUE(l) << l.error().message();
        EXPECT_EQ(l->size(), 1u);
    }
}

// Reading stops at the trailer: the garbage after it is never parsed, and the trailer itself is
// not listed, hence one entry.
TEST(CpioReader, EntriesAfterTheTrailerAreNeverRead) {
    Bytes b = concat({newc(1, "a", 0100644), newc_trailer(), bytes_of("garbage that is not a header at all...")});
    auto l = list_of(b);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->size(), 1u);
}

// ./e is a symlink with no data and so has no target; ./p has a FIFO type and is neither a
// directory nor a symlink; ./w is built raw with mtime 7 under the "070702" magic.
TEST(CpioReader, ListsSymlinkTargetsAndTypes) {
    Bytes b =
        concat({newc(1, "./d", 040755), newc(2, "./d/l", 0120777, bytes_of("../t")), newc(3, "./e", 0120777),
                newc(4, "./f", 0100600, bytes_of("data")), newc(5, "./p", 010644),
                newc_raw({6, 040755, 0, 0, 1, 7, 0, 0, 0, 0, 0, 4, 0}, bytes_of(std::string("./w\0", 4)), {}, "070702"),
                newc_trailer()});
    auto l = list_of(b);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(l->size(), 6u);
    const auto& e = *l;
    EXPECT_TRUE(e[0].is_dir);
    EXPECT_EQ(e[1].link_target, "../t");
    EXPECT_TRUE(e[2].is_symlink);
    EXPECT_FALSE(e[2].link_target);  // no data, no target
    EXPECT_EQ(e[3].size, 4u);
    EXPECT_EQ(e[3].mode, 0100600u);
    EXPECT_FALSE(e[4].is_dir || e[4].is_symlink);
    EXPECT_EQ(e[5].mtime, 7u);
    EXPECT_TRUE(e[5].is_dir);  // "070702" has newc's layout
}

TEST(CpioReader, SymlinkTargetMustBeUtf8) {
    // The data {'a', 0xFF} breaks UTF-8 at index 1, which the message reports.
    Bytes b = concat({newc(1, "l", 0120777, Bytes{'a', 0xFF}), newc_trailer()});
    EXPECT_EQ(list_error(b),
              "Invalid CPIO archive: Invalid symlink target: invalid utf-8 sequence of 1 bytes from index 1");
}

// With two entries named ./usr/bin/tool the first one wins. Names must match exactly, so
// "usr/bin/tool" without "./" is not found, and asking for a directory is an InvalidPath error.
TEST(CpioReader, ExtractFileMatchesTheStoredNameExactly) {
    Bytes b = concat({newc(1, "./usr", 040755), newc(2, "./usr/bin/tool", 0100755, bytes_of("first")),
                      newc(3, "./usr/bin/tool", 0100755, bytes_of("second")),
                      newc(4, "./usr/bin/link", 0120777, bytes_of("tool")), newc_trailer()});
    pbzx::CpioReader reader(b);
    EXPECT_EQ(text_of(reader.extract_file("./usr/bin/tool").value()), "first");
    EXPECT_EQ(text_of(reader.extract_file("./usr/bin/link").value()), "tool");
    EXPECT_EQ(reader.extract_file("usr/bin/tool").error().message(), "File not found: usr/bin/tool");
    EXPECT_EQ(reader.extract_file("./usr").error().message(), "Invalid path: './usr' is a directory");
}

// The GNU fixtures store names without "./" and the BSD ones with it, so each lookup uses the form
// that file stores.
TEST(CpioFixtures, ExtractFileReadsEveryVariant) {
    const fs::path dir = fixtures_path("pkg") / "out/cpio";
    REQUIRE_FIXTURE(dir);
    for (auto [name, path] : {std::pair{"gnu-newc.cpio", "usr/bin/tool"},
                              {"gnu-odc.cpio", "usr/bin/tool"},
                              {"bsd-newc.cpio", "./usr/bin/tool"},
                              {"bsd-odc.cpio", "./usr/bin/tool"}}) {
        Bytes b = read_whole_file(dir / name);
        auto data = pbzx::CpioReader(b).extract_file(path);
        ASSERT_TRUE(data) << name << ": " << data.error().message();
        EXPECT_EQ(text_of(*data), "tool-binary\n") << name;
    }
}

// sanitize_path drops leading slashes, empty and "." components, and refuses any ".." component.
// Its message shows the input without leading slashes, so "/a/../b" is reported as "a/../b". "..b"
// and "c.." are not ".." components and pass.
TEST(CpioPaths, NormaliseStripAndSanitise) {
    const std::pair<const char*, const char*> normalised[] = {{"./a", "a"},    {"./", ""},    {".", ""},
                                                              {".//a", "a"},   {"//a", "/a"}, {"a/", "a/"},
                                                              {"/./a", "./a"}, {"..", ".."}};
    for (auto [in, out] : normalised) EXPECT_EQ(pbzx::normalize_cpio_path(in), out) << in;
    EXPECT_EQ(pbzx::sanitize_path("///a/./b//c").value(), "a/b/c");
    for (const char* bad : {"..", "a/..", "../a", "a/../../x", "/a/../b"}) {
        auto r = pbzx::sanitize_path(bad);
        ASSERT_FALSE(r) << bad;
        std::string shown = bad;
        shown.erase(0, shown.find_first_not_of('/'));
        EXPECT_EQ(r.error().message(), "Invalid path: Path traversal detected: " + shown);
    }
    EXPECT_TRUE(pbzx::sanitize_path("a/..b/c..").has_value());
}

// from_cpio with no bytes behaves as an empty archive, and extract_all still creates d. A pbzx
// file holding only its header opens with a decompressed size of 0.
TEST(PbzxArchive, FromCpioAcceptsAnyBytes) {
    auto empty = pbzx::Archive::from_cpio({});
    EXPECT_EQ(empty.decompressed_size(), 0u);
    EXPECT_TRUE(empty.list().value().empty());
    EXPECT_EQ(empty.extract_file("x").error().message(), "File not found: x");
    TempDir tmp;
    EXPECT_EQ(empty.extract_all(tmp.str("d")).value(), common::ExtractStats{});
    EXPECT_TRUE(fs::is_directory(tmp.path() / "d"));
    write_whole_file(tmp.path() / "h.pbzx", pbzx_header());
    auto only_header = pbzx::Archive::open(tmp.str("h.pbzx"));
    ASSERT_TRUE(only_header);
    EXPECT_EQ(only_header->decompressed_size(), 0u);
}

}  // namespace
