/*
 * Checks the common I/O layer against exact results: overflow-checked arithmetic, byte sources
 * over memory, a window and a file, sinks that turn zero runs into holes or zero calls, a span
 * sink of fixed size, and text formatters. Every source reports a read it cannot fill with the one
 * text "failed to fill whole buffer", and the tests compare that text verbatim. Each test builds
 * its own source or sink, so no state passes between tests. The file tests write an anonymous
 * temporary file, hand its descriptor to FileSource, and keep a dup of it so the file can be
 * changed under the open source.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/byte_source.hpp"
#include "common/checked.hpp"
#include "common/file_util.hpp"
#include "common/sink.hpp"
#include "common/span_sink.hpp"
#include "common/text.hpp"

namespace {

// Adding or multiplying past 64 bits gives an empty result instead of a wrapped value: 2^40 * 2^30
// = 2^70 does not fit. range_within holds when the first two arguments summed stay within the
// third: 10+5=15 fits, 10+6=16 does not, and UINT64_MAX+2 is refused instead of wrapping round to
// 1.
TEST(Checked, OverflowIsReportedNotWrapped) {
    EXPECT_EQ(common::checked_add<std::uint64_t>(1, 2), 3u);
    EXPECT_FALSE(common::checked_add<std::uint64_t>(UINT64_MAX, 1));
    EXPECT_FALSE(common::checked_mul<std::uint64_t>(1ull << 40, 1ull << 30));
    EXPECT_TRUE(common::range_within(10, 5, 15));
    EXPECT_FALSE(common::range_within(10, 6, 15));
    EXPECT_FALSE(common::range_within(UINT64_MAX, 2, UINT64_MAX));
}

// read_exact_at fills the whole buffer or fails. From offset 2 of the 3-byte source only one byte
// is left for the two slots, so the read fails.
TEST(MemorySource, ShortReadsFailWithTheStandardText) {
    common::MemorySource src(std::vector<std::uint8_t>{1, 2, 3});
    std::vector<std::uint8_t> out(2);
    ASSERT_TRUE(src.read_exact_at(1, out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 3}));
    auto r = src.read_exact_at(2, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to fill whole buffer");
    EXPECT_FALSE(common::read_vector_at(src, 0, 1ull << 60));  // refused before allocating
}

// A window turns base[offset, offset+length) into a source of its own that counts from 0, so
// window offset 1 is base byte 3.
TEST(WindowSource, ReadsOnlyItsOwnRangeOfTheSourceBelow) {
    auto base = std::make_shared<common::MemorySource>(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7});
    auto window = common::WindowSource::over(base, 2, 4);  // bytes 2..5
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)->size(), 4u);
    std::vector<std::uint8_t> out(3);
    ASSERT_TRUE((*window)->read_exact_at(1, out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 4, 5}));
    // The bytes after the window exist below but are not the window's.
    auto past = (*window)->read_exact_at(2, out);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "failed to fill whole buffer");
    // An offset of UINT64_MAX would overflow once added to the window start, so it fails instead
    // of wrapping back inside the window.
    EXPECT_FALSE((*window)->read_exact_at(UINT64_MAX, out));
    // Over an in-memory base, held_bytes gives exactly the window's slice and nothing around it.
    auto held = (*window)->held_bytes();
    ASSERT_TRUE(held);
    EXPECT_EQ(std::vector<std::uint8_t>(held->begin(), held->end()), (std::vector<std::uint8_t>{2, 3, 4, 5}));
    // A window onto a window is the same range of the bottom source.
    auto inner = common::WindowSource::over(std::shared_ptr<common::ByteSource>(std::move(*window)), 1, 2);
    // The inner window starts 1 into a window that starts at 2, so it holds base bytes 3 and 4.
    ASSERT_TRUE(inner);
    auto inner_held = (*inner)->held_bytes();
    ASSERT_TRUE(inner_held);
    EXPECT_EQ(std::vector<std::uint8_t>(inner_held->begin(), inner_held->end()), (std::vector<std::uint8_t>{3, 4}));

    // Every pair overruns the 8-byte base: 0+9 and 8+1 end at 9, 9+0 starts past the end, and
    // UINT64_MAX+2 overflows. Creating the window fails with the same text a short read gives.
    for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{0, 9}, {8, 1}, {9, 0}, {UINT64_MAX, 2}}) {
        auto refused = common::WindowSource::over(base, offset, length);
        ASSERT_FALSE(refused) << offset << "+" << length;
        EXPECT_EQ(refused.error().message, "failed to fill whole buffer");
    }
    EXPECT_TRUE(common::WindowSource::over(base, 8, 0));  // empty, at the very end
}

// A FileSource keeps no bytes in memory, so held_bytes is empty for it and for any window over it,
// and reads go through to the file.
TEST(WindowSource, OverAFileHoldsNothingAndKeepsTheFileOpen) {
    auto fd = common::anonymous_temp_file();
    ASSERT_TRUE(fd);
    const std::string text = "headerPAYLOADtrailer";
    ASSERT_EQ(::write(fd->get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    auto file = common::FileSource::adopt(fd->release());
    ASSERT_TRUE(file);
    EXPECT_FALSE((*file)->held_bytes());
    // Offset 6 skips the 6 bytes of "header", and length 7 stops just before "trailer".
    auto window = common::WindowSource::over(std::shared_ptr<common::ByteSource>(std::move(*file)), 6, 7);
    ASSERT_TRUE(window);
    EXPECT_FALSE((*window)->held_bytes());
    std::vector<std::uint8_t> out(7);
    ASSERT_TRUE((*window)->read_exact_at(0, out));  // the window alone owns the file now
    EXPECT_EQ(std::string(out.begin(), out.end()), "PAYLOAD");
}

// The message is the system's text for the error, followed by the errno number in parentheses.
TEST(FileSource, MissingFileGivesTheOsText) {
    auto r = common::FileSource::open("/nonexistent/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

// A source over a temporary file holding `bytes`, and a second descriptor of the file to change it by.
struct OpenFile {
    std::unique_ptr<common::FileSource> source;
    common::UniqueFd writer;
};

// If the temporary file cannot be made or fully written, source stays empty, and each test stops
// at ASSERT_TRUE(file.source). writer is a dup, so the test can still truncate or write the file
// after FileSource has taken the original descriptor.
OpenFile open_file(const std::vector<std::uint8_t>& bytes) {
    OpenFile out;
    auto fd = common::anonymous_temp_file();
    if (!fd) return out;
    if (::write(fd->get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return out;
    out.writer = common::UniqueFd(::dup(fd->get()));
    auto source = common::FileSource::adopt(fd->release());
    if (source) out.source = std::move(*source);
    return out;
}

// Adding i/251 breaks the period of i*7 mod 256, so a read from a wrong offset shows as a
// mismatch. Byte 1 is 7 but byte 257 is 1799+1 = 1800 mod 256 = 8.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// The buffer starts as 0xEE, so any slot the read left unwritten would differ from the file's
// bytes.
std::expected<std::vector<std::uint8_t>, common::IoError> read_at(common::FileSource& source, std::uint64_t offset,
                                                                  std::size_t length) {
    std::vector<std::uint8_t> out(length, 0xEE);
    if (auto r = source.read_exact_at(offset, out); !r) return std::unexpected(r.error());
    return out;
}

// The file ends 123 bytes into a page. Zero-length reads at 0 and exactly at the end succeed.
// Reads that pass the end by one byte, start at the end, overflow the offset, or ask for the whole
// file plus one all fail.
TEST(FileSource, ReadsUpToTheLastByteAndNotPastIt) {
    constexpr std::size_t kPage = 4096;
    const std::size_t size = 40 * kPage + 123;
    const auto bytes = pattern(size);
    OpenFile file = open_file(bytes);
    ASSERT_TRUE(file.source);
    for (auto [offset, length] : {std::pair<std::uint64_t, std::size_t>{0, 14},
                                  {kPage - 3, 6},
                                  {size - 1, 1},
                                  {size - 123, 123},
                                  {0, 0},
                                  {size, 0},
                                  {5, size - 5}}) {
        auto got = read_at(*file.source, offset, length);
        ASSERT_TRUE(got) << offset << "+" << length;
        EXPECT_TRUE(std::equal(got->begin(), got->end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
            << offset << "+" << length;
    }
    for (auto [offset, length] :
         {std::pair<std::uint64_t, std::size_t>{size - 1, 2}, {size, 1}, {UINT64_MAX, 1}, {0, size + 1}}) {
        auto got = read_at(*file.source, offset, length);
        ASSERT_FALSE(got) << offset << "+" << length;
        EXPECT_EQ(got.error().message, "failed to fill whole buffer");
    }
}

// The size is taken at open; the reads go to the file as it is now, so another program that shrinks it
// under an open source turns the reads past its new end into short reads, and one that grows it back
// leaves zeros there.
TEST(FileSource, AFileShrunkUnderAnOpenSourceGivesTheShortRead) {
    constexpr std::size_t kPage = 4096;
    const std::size_t size = 64 * kPage;
    const auto bytes = pattern(size);
    OpenFile file = open_file(bytes);
    ASSERT_TRUE(file.source);
    // This read succeeds before the truncation, so the failures below come from the cut and not
    // from the offset.
    ASSERT_TRUE(read_at(*file.source, 50 * kPage, 512));
    ASSERT_EQ(::ftruncate(file.writer.get(), static_cast<off_t>(8 * kPage)), 0);
    // size() still reports the size taken at open, even though the file is now 8 pages.
    EXPECT_EQ(file.source->size(), size);

    // Of these reads, one lies wholly past the new end, one straddles it (10 bytes before, 10
    // after), and one starts exactly at it. All three fail as short reads.
    for (auto [offset, length] :
         {std::pair<std::uint64_t, std::size_t>{50 * kPage, 512}, {8 * kPage - 10, 20}, {8 * kPage, 1}}) {
        auto lost = read_at(*file.source, offset, length);
        ASSERT_FALSE(lost) << offset << "+" << length;
        EXPECT_EQ(lost.error().message, "failed to fill whole buffer");
    }
    // Page 1 lies below the new end, so it still reads its original pattern.
    auto kept = read_at(*file.source, kPage, 512);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::equal(kept->begin(), kept->end(), bytes.begin() + kPage));

    // Once the file is grown back, the region that was cut reads as zeros, not as the old pattern.
    ASSERT_EQ(::ftruncate(file.writer.get(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(read_at(*file.source, 50 * kPage, 3), (std::vector<std::uint8_t>{0, 0, 0}));
}

// On a regular file, write_zeros extends the size without allocating blocks. The size becomes
// 2^40+2, while the allocated space (st_blocks counts 512-byte units) stays under 1 MiB.
TEST(FdSink, ZerosBecomeAHoleInARegularFile) {
    auto fd = common::anonymous_temp_file();
    ASSERT_TRUE(fd);
    {
        common::FdSink sink(fd->get());
        std::vector<std::uint8_t> head = {'a', 'b'};
        ASSERT_TRUE(sink.write(head));
        ASSERT_TRUE(sink.write_zeros(1ull << 40));  // 1 TiB of zeros costs nothing
        ASSERT_TRUE(sink.flush());
    }
    struct stat st {};
    ASSERT_EQ(fstat(fd->get(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), (1ull << 40) + 2);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
    char c = 1;
    // Offset 2^30 lies inside the hole and reads as a zero byte.
    ASSERT_EQ(pread(fd->get(), &c, 1, 1ll << 30), 1);
    EXPECT_EQ(c, 0);
}

// A pipe cannot hold a hole, so the ten zeros must arrive as real bytes. After the write end is
// closed, a single read returns exactly 10.
TEST(FdSink, ZerosAreWrittenToAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        common::FdSink sink(fds[1]);
        ASSERT_TRUE(sink.write_zeros(10));
        ASSERT_TRUE(sink.flush());
    }
    close(fds[1]);
    char buf[32];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 10);
    close(fds[0]);
}

// Records what reaches it: "d<n>" for n data bytes, "z<n>" for n zeros.
class RecordingSink final : public common::Sink {
public:
    // Each call is logged by length, and the bytes are kept, so data is the stream an inner sink
    // would end up holding.
    std::expected<void, common::IoError> write(std::span<const std::uint8_t> bytes) override {
        calls.push_back("d" + std::to_string(bytes.size()));
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    // Zeros are appended as real bytes, so data can be compared whole with the input.
    std::expected<void, common::IoError> write_zeros(std::uint64_t count) override {
        calls.push_back("z" + std::to_string(count));
        data.resize(data.size() + count, 0);
        return {};
    }
    std::vector<std::string> calls;
    std::vector<std::uint8_t> data;
};

TEST(SparseSink, WholeZeroBlocksBecomeZerosAndTheBytesStayTheSame) {
    struct Case {
        std::vector<std::pair<std::size_t, bool>> writes;  // length, holds data
        std::vector<std::string> calls;
    } cases[] = {
        {{{12, false}}, {"z8", "d4"}},                         // a partial block of zeros stays data
        {{{4, true}, {16, false}}, {"d4", "d4", "z8", "d4"}},  // blocks count from the first byte
        {{{8, true}, {8, false}, {8, true}}, {"d8", "z8", "d8"}},
        {{{24, false}}, {"z24"}},
        {{{3, true}}, {"d3"}},
    };
    for (const auto& c : cases) {
        RecordingSink inner;
        common::SparseSink sparse(inner, 8);
        std::vector<std::uint8_t> expected;
        for (auto [length, data] : c.writes) {
            std::vector<std::uint8_t> bytes(length, data ? 0x5A : 0);
            ASSERT_TRUE(sparse.write(bytes));
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(inner.calls, c.calls);
        EXPECT_EQ(inner.data, expected);
    }
}

// The sink writes into the caller's 8-byte buffer. After 3+2 = 5 bytes, a further 4 would reach 9,
// so the write is refused, as are 4 zeros. direct(4) returns an empty span because only 3 bytes
// are left.
TEST(SpanSink, FillsItsBufferAndRefusesWhatDoesNotFitWithoutWritingIt) {
    std::vector<std::uint8_t> buffer(8, 0xEE);
    common::SpanSink sink(buffer);
    const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
    ASSERT_TRUE(sink.write(abc));
    ASSERT_TRUE(sink.write_zeros(2));
    // A piece that would overrun is refused whole: nothing of it lands, and the sink stays usable.
    auto over = sink.write(std::vector<std::uint8_t>(4, 'x'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "more data than the 8 bytes its record gives");
    EXPECT_FALSE(sink.write_zeros(4));
    EXPECT_TRUE(sink.direct(4).empty());
    EXPECT_EQ(sink.filled(), 5u);
    // The rest is offered in place; committed bytes count as written.
    auto place = sink.direct(3);
    ASSERT_EQ(place.size(), 3u);
    EXPECT_EQ(place.data(), buffer.data() + 5);
    std::fill(place.begin(), place.end(), std::uint8_t{'z'});
    sink.commit(3);
    EXPECT_EQ(sink.filled(), 8u);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{'a', 'b', 'c', 0, 0, 'z', 'z', 'z'}));
    // A full sink still accepts an empty write but refuses any byte more.
    EXPECT_TRUE(sink.write({}));
    EXPECT_FALSE(sink.write(abc));
}

// byte_list prints decimal bytes in brackets, separated by commas. octal prints with a "0o" prefix
// and no leading zero, so 0 gives "0o0". two_decimals rounds the value as stored in binary, and an
// exact tie goes to the even digit.
TEST(Text, Placeholders) {
    const std::uint8_t mish[] = {77, 73, 83, 72};
    EXPECT_EQ(common::byte_list(mish), "[77, 73, 83, 72]");
    EXPECT_EQ(common::byte_list({}), "[]");
    EXPECT_EQ(common::octal(0100644), "0o100644");
    EXPECT_EQ(common::octal(040755), "0o40755");
    EXPECT_EQ(common::octal(0), "0o0");
    EXPECT_EQ(common::two_decimals(1.0), "1.00");
    EXPECT_EQ(common::two_decimals(0.125), "0.12");  // exact tie: to even
    // 0.375 is also an exact tie; it rounds up because 8 is even.
    EXPECT_EQ(common::two_decimals(0.375), "0.38");
    EXPECT_EQ(common::two_decimals(2.675), "2.67");  // 2.675 is stored just below
}

TEST(Text, QuotedForm) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\tr\rn\n0\0", 8), "\"t\\tr\\rn\\n0\\0\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"it's", "\"it's\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", "\"\xef\xbf\xbd\""},  // undecodable bytes read as U+FFFD, which is printable
    };
    // Streaming c.in into the failure message names the failing case.
    for (const auto& c : cases) EXPECT_EQ(common::quoted(c.in), c.out) << c.in;
}

}  // namespace
