// Reading entries out of the heap: every encoding, declared sizes that disagree with the data, and
// stored ranges that the source does not hold.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/sink.hpp"
#include "pelm/archive.hpp"
#include "pelm/heap.hpp"
#include "test_support.hpp"

namespace {

using namespace xartest;

// The text is 45 bytes with its newline, so the cases below that declare kText.size() - 1 and
// kText.size() + 1 expect 44 and 46 in their messages, and the short one reports 45 decoded bytes.
const std::string kText = "The quick brown fox jumps over the lazy dog.\n";

// One archive entry per case: the stored bytes are placed in the heap under the given encoding
// label and declared size, then read back through XarArchive::read_file.
struct EncodingCase {
    const char* name;
    std::string stored;
    std::string encoding;
    std::optional<std::uint64_t> size;  // default: the length of the decoded text
    std::string expected;               // the decoded text, or "!" and the start of the error's display text
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

// Built at run time because the zlib and gzip streams come from the compression helpers; each case
// becomes one instantiation of EncodingTest.
std::vector<EncodingCase> encoding_cases() {
    const std::string z = zlib_compress(kText);
    const std::string g = gzip_compress(kText);
    std::string bad_crc = g;
    // A gzip member ends with 8 trailer bytes, CRC-32 first and then the length, so size - 6 is
    // the CRC's third byte; the deflate data and the length stay intact and only the check can
    // fail.
    bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
    // Failures are matched by prefix only, so "zlib label on a gzip member" and "corrupt gzip
    // label" pin the stage ("zlib: ", "gzip: ") without the decoder's own wording;
    // application/x-gzip accepts both a zlib stream and a gzip member, application/zlib only the
    // former.
    return {
        {"stored", "abc", "application/octet-stream", std::nullopt, "abc"},
        {"stored, size larger than length", "abc", "application/octet-stream", 1000,
         "!decompression failed: stores 3 bytes, not its declared size of 1000: f"},
        {"stored, size smaller than length", "abcdef", "application/octet-stream", 2,
         "!decompression failed: stores 6 bytes, not its declared size of 2: f"},
        {"zlib", z, "application/zlib", std::nullopt, kText},
        {"x-zlib decoding to more than its size", z, "application/x-zlib", 3,
         "!decompression failed: zlib: decodes to more than its declared size of 3 bytes: f"},
        {"zlib decoding to one byte more than its size", z, "application/zlib", kText.size() - 1,
         "!decompression failed: zlib: decodes to more than its declared size of 44 bytes: f"},
        {"zlib decoding to fewer bytes than its size", z, "application/zlib", kText.size() + 1,
         "!decompression failed: zlib: decodes to 45 bytes, not its declared size of 46: f"},
        {"gzip member decoding to more than its size", g, "application/x-gzip", 0,
         "!decompression failed: gzip: decodes to more than its declared size of 0 bytes: f"},
        {"x-gzip holding a zlib stream, as xar and libarchive write it", z, "application/x-gzip", std::nullopt, kText},
        {"x-gzip holding a gzip member", g, "application/x-gzip", std::nullopt, kText},
        {"bytes after the end of the stream are ignored", z + "trailing", "application/zlib", std::nullopt, kText},
        {"zlib label on a gzip member", g, "application/zlib", std::nullopt, "!decompression failed: zlib: "},
        {"corrupt zlib", "not zlib at all", "application/zlib", std::nullopt,
         "!decompression failed: zlib: incorrect header check"},
        {"corrupt gzip label", "not zlib at all", "application/x-gzip", std::nullopt, "!decompression failed: gzip: "},
        {"gzip member with a wrong CRC", bad_crc, "application/x-gzip", std::nullopt,
         "!decompression failed: gzip: incorrect data check"},
        {"zlib stream without its Adler-32", z.substr(0, z.size() - 4), "application/zlib", std::nullopt,
         "!decompression failed: zlib: stream ends before its end marker"},
        {"empty zlib entry", "", "application/zlib", 0,
         "!decompression failed: zlib: stream ends before its end marker"},
        {"bzip2 is refused", "BZh9", "application/x-bzip2", std::nullopt,
         "!unsupported encoding: application/x-bzip2 (bzip2 not enabled)"},
        {"xz is refused",
         "\xFD"
         "7zXZ",
         "application/x-xz", std::nullopt, "!unsupported encoding: application/x-xz"},
        {"encodings compare case-sensitively", z, "Application/Zlib", std::nullopt,
         "!unsupported encoding: Application/Zlib"},
        {"empty encoding", "abc", "", std::nullopt, "!unsupported encoding: "},
    };
}

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, entry_decodes_by_its_encoding) {
    const EncodingCase& c = GetParam();
    XarBuilder b;
    const bool fails = c.expected.starts_with("!");
    // An explicit size wins. A failing case without one declares the stored length, since expected
    // then holds error text rather than data; for example, "bzip2 is refused" declares 4, the
    // length of "BZh9". A passing case declares the decoded length, 45 for kText.
    Bytes file = b.build(b.file("f", c.stored, c.encoding,
                                c.size  ? c.size
                                : fails ? c.stored.size()
                                        : c.expected.size()));
    pelm::XarArchive a = open_archive(file);
    ASSERT_EQ(a.files().size(), 1u);
    auto data = a.read_file(a.files()[0]);
    if (c.expected.starts_with("!")) {
        // The streamed message is built only when the assertion fails, that is when data holds a
        // value, so data->size() is never taken on an error.
        ASSERT_FALSE(data) << "decoded " << data->size() << " bytes";
        // substr(1) drops the leading "!" marker before the prefix comparison.
        EXPECT_TRUE(data.error().message().starts_with(c.expected.substr(1))) << data.error().message();
    } else {
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_EQ(std::string(data->begin(), data->end()), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Heap, EncodingTest, ::testing::ValuesIn(encoding_cases()));

// offset and length place the stored bytes inside the heap; size is the declared decoded size,
// which may differ from length.
struct RangeCase {
    const char* name;
    std::uint64_t offset, length, size;
    const char* encoding;
    std::string expected;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, stored_ranges_beyond_the_source_are_io_errors) {
    const RangeCase& c = GetParam();
    const std::string heap = "0123456789";
    // make_xar writes the file element with the raw offset and length, so the range can point
    // outside the 10-byte heap.
    Bytes file = make_xar(
        {.toc = toc_document(file_element("f", "file", c.offset, c.length, c.size, c.encoding)), .heap = heap});
    pelm::XarArchive a = open_archive(file);
    auto data = a.read_file(a.files()[0]);
    // Errors are turned into "!" plus their message so one comparison covers both outcomes.
    const std::string got = data ? std::string(data->begin(), data->end()) : "!" + data.error().message();
    EXPECT_EQ(got, c.expected);
}

// "one past the end" asks for bytes 5 to 10 of a 10-byte heap; the wrapping offset would land
// inside the file if heap_start plus offset overflowed; the bzip2 case shows the range is read
// before the encoding is refused; offset 10 with length 0 sits exactly at the end and reads as
// empty.
INSTANTIATE_TEST_SUITE_P(
    Heap, RangeTest,
    ::testing::Values(RangeCase{"whole heap", 0, 10, 10, "application/octet-stream", "0123456789"},
                      RangeCase{"last byte", 9, 1, 1, "application/octet-stream", "9"},
                      RangeCase{"one past the end", 5, 6, 6, "application/octet-stream",
                                "!I/O error: failed to fill whole buffer"},
                      RangeCase{"huge length", 0, 1ull << 62, 1ull << 63, "application/octet-stream",
                                "!I/O error: failed to fill whole buffer"},
                      RangeCase{"offset wrapping past 2^64", UINT64_MAX - 20, 4, 4, "application/octet-stream",
                                "!I/O error: failed to fill whole buffer"},
                      RangeCase{"short heap is found before the encoding is refused", 0, 100, 100,
                                "application/x-bzip2", "!I/O error: failed to fill whole buffer"},
                      RangeCase{"zero length stored entry", 10, 0, 0, "application/octet-stream", ""}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character is
        // replaced.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(Heap, entry_without_data_reads_as_nothing) {
    // A directory and a file with no type, neither with a data element; reading them is a success
    // with no bytes, not an error.
    Bytes file = make_xar({.toc = toc_document("<file><name>d</name><type>directory</type></file>"
                                               "<file><name>e</name></file>")});
    pelm::XarArchive a = open_archive(file);
    for (const auto& f : a.files()) {
        auto data = a.read_file(f);
        ASSERT_TRUE(data);
        EXPECT_TRUE(data->empty());
    }
}

// read_entry writes into the sink without clearing it and returns the decoded length of that entry
// alone.
TEST(Heap, read_entry_appends_and_reports_the_decoded_length) {
    XarBuilder b;
    const std::string files = b.packed("a", kText) + b.file("b", "xyz");
    pelm::XarArchive a = open_archive(b.build(files));
    std::vector<std::uint8_t> out = bytes_of("prefix:");
    // The vector starts with "prefix:" to show that bytes already in it are kept and both entries
    // follow in order.
    common::VectorSink sink(out);
    auto n1 = pelm::heap::read_entry(a.source(), a.heap_start(), a.files()[0], sink);
    auto n2 = pelm::heap::read_entry(a.source(), a.heap_start(), a.files()[1], sink);
    ASSERT_TRUE(n1 && n2);
    // The count is the decoded length, not the compressed length stored in the heap.
    EXPECT_EQ(*n1, kText.size());
    EXPECT_EQ(*n2, 3u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "prefix:" + kText + "xyz");
}

TEST(Heap, a_bomb_ends_at_its_declared_size) {
    // 64 MiB of zeros in some 64 KiB of zlib, declared as 10 bytes.
    XarBuilder b;
    pelm::XarArchive a =
        open_archive(b.build(b.file("bomb", zlib_compress(std::string(64u << 20, '\0')), "application/zlib", 10)));
    // CountingSink only counts, so the check below sees how much reached the sink before the entry
    // was refused.
    common::CountingSink sink;
    auto n = pelm::heap::read_entry(a.source(), a.heap_start(), a.files()[0], sink);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(),
              "decompression failed: zlib: decodes to more than its declared size of 10 bytes: bomb");
    // At most the declared 10 bytes may be passed on; the remaining 64 MiB is never delivered.
    EXPECT_LE(sink.count(), 10u);
}

TEST(Heap, large_entries_cross_the_read_pieces) {
    // Barely compressible, so that the stored stream too is larger than one input piece of the decoder.
    std::string big(3u << 20, '\0');
    // A linear congruential generator modulo 2^32; its top eight bits make each byte, so the 3 MiB
    // is fixed between runs yet barely compressible.
    std::uint32_t state = 12345;
    for (char& ch : big) ch = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    XarBuilder b;
    // The same data twice, once through packed with gzip and once through file; each read must
    // equal big byte for byte.
    const std::string files = b.packed("z", big, "application/x-gzip") + b.file("s", big);
    pelm::XarArchive a = open_archive(b.build(files));
    for (const auto& f : a.files()) {
        auto data = a.read_file(f);
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_TRUE(std::string(data->begin(), data->end()) == big) << f.path;
    }
}

}  // namespace
