// Writing PBZX streams: header word, chunk cutting, stored chunks, compression level, round trips read
// back by an independent chunk walker (liblzma one-shot decoder, Python's lzma), and the refusal to go on
// after a failed write.

#include <random>

#include "common/sink.hpp"
#include "pbzx/archive.hpp"
#include "pbzx/writer.hpp"
#include "test_support.hpp"

namespace {

using namespace pbzx_test;

struct RawChunk {
    std::uint64_t uncompressed;
    Bytes data;
};

// Walks a stream without the library: header, then (u64 u, u64 c, data) to the end.
std::vector<RawChunk> walk(const Bytes& s) {
    std::vector<RawChunk> out;
    EXPECT_GE(s.size(), 12u);
    auto rd = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | s[at + i];
        return v;
    };
    std::size_t p = 12;
    while (s.size() - p >= 16) {
        std::uint64_t u = rd(p), c = rd(p + 8);
        p += 16;
        EXPECT_LE(c, s.size() - p);
        out.push_back({u, Bytes(s.begin() + p, s.begin() + p + c)});
        p += c;
    }
    EXPECT_EQ(p, s.size()) << "stray bytes after the last chunk";
    return out;
}

// The chunk's content by the format's rule, decoded here with liblzma's one-shot decoder.
Bytes content_of(const RawChunk& c) {
    if (c.uncompressed == c.data.size()) return c.data;
    auto d = unxz(c.data, c.uncompressed);
    EXPECT_TRUE(d) << "chunk is not one complete xz stream";
    return d.value_or(Bytes{});
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
}

struct Written {
    Bytes stream;
    std::uint64_t total = 0;
};

Written write_stream(const std::vector<Bytes>& calls, std::uint64_t chunk_size = pbzx::PbzxWriter::kDefaultChunkSize,
                     std::uint32_t level = 6) {
    TempDir dir;
    auto w = pbzx::PbzxWriter::create_file(dir.str("out.pbzx"), chunk_size, level);
    EXPECT_TRUE(w);
    for (const auto& c : calls) EXPECT_TRUE(w->write_cpio(c));
    std::uint64_t total = w->total_written();
    EXPECT_TRUE(std::move(*w).finish());
    return {read_whole_file(dir.path() / "out.pbzx"), total};
}

TEST(PbzxWriter, FinishAloneWritesTheHeaderThatRealPayloadsCarry) {
    Written w = write_stream({});
    EXPECT_EQ(w.stream, (Bytes{'p', 'b', 'z', 'x', 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(w.total, 0u);  // nothing is written before finish
    Written empty_call = write_stream({Bytes{}});
    EXPECT_EQ(empty_call.stream.size(), 12u);
    EXPECT_EQ(empty_call.total, 12u);
}

struct RoundTrip {
    std::string name;
    std::vector<Bytes> calls;
    std::uint64_t chunk_size;
    std::vector<std::uint64_t> chunk_sizes;  // uncompressed size of each chunk written
};

std::vector<RoundTrip> round_trips() {
    const std::uint64_t mib16 = 16 * 1024 * 1024;
    Bytes big(mib16 + 1);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    return {
        {"empty", {Bytes{}}, mib16, {}},
        {"one_byte", {Bytes{'x'}}, mib16, {1}},
        {"a_times_68", {Bytes(68, 'a')}, mib16, {68}},
        {"sixteen_mib_plus_one", {big}, mib16, {mib16, 1}},
        {"chunk_256_over_two_calls", {random_bytes(600, 1), Bytes(300, 'z')}, 256, {256, 256, 88, 256, 44}},
        {"calls_never_share_a_chunk", {Bytes(10, 'a'), Bytes(10, 'b')}, mib16, {10, 10}},
    };
}

class WriterRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WriterRoundTrip, ChunksDecodeOneByOneAndTheReaderGetsTheDataBack) {
    const RoundTrip& c = GetParam();
    Written w = write_stream(c.calls, c.chunk_size);
    EXPECT_EQ(w.total, w.stream.size());
    Bytes joined, expected;
    for (const auto& part : c.calls) expected.insert(expected.end(), part.begin(), part.end());
    std::vector<std::uint64_t> sizes;
    std::uint64_t accounted = 12;
    for (const RawChunk& ch : walk(w.stream)) {
        sizes.push_back(ch.uncompressed);
        accounted += 16 + ch.data.size();
        // Either a real saving or stored: never an xz stream as long as its input.
        EXPECT_TRUE(ch.data.size() < ch.uncompressed || ch.data.size() == ch.uncompressed);
        Bytes piece = content_of(ch);
        EXPECT_EQ(piece.size(), ch.uncompressed);
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(sizes, c.chunk_sizes);
    EXPECT_EQ(accounted, w.total);
    EXPECT_EQ(joined, expected);
    auto back = pbzx::Archive::from_reader(std::make_unique<common::MemorySource>(w.stream));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(Bytes(back->data().begin(), back->data().end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Pbzx, WriterRoundTrip, ::testing::ValuesIn(round_trips()),
                         [](const auto& info) { return info.param.name; });

TEST(PbzxWriter, StoresChunksThatXzDoesNotShrink) {
    // 68 x "a" is the length at which preset 6 gives an xz stream of exactly 68 bytes: written as xz, a
    // reader would take the equal sizes for a stored chunk and return the xz bytes.
    ASSERT_EQ(xz(Bytes(68, 'a')).size(), 68u);
    for (const Bytes& input : {Bytes(68, 'a'), random_bytes(5000, 7)}) {
        auto chunks = walk(write_stream({input}).stream);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].uncompressed, input.size());
        EXPECT_EQ(chunks[0].data, input);
    }
}

TEST(PbzxWriter, ChunksAreWhatPythonLzmaMakesAtTheLevelAndLevelsAboveNineAreNine) {
    REQUIRE_TOOL("python3");
    Bytes input(200000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251 + (i / 5000));
    TempDir dir;
    write_whole_file(dir.path() / "in", input);
    {
        auto w = pbzx::PbzxWriter::create_file(dir.str("x"), pbzx::PbzxWriter::kDefaultChunkSize, 200);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->compression_level(), 9u);
    }
    for (std::uint32_t level : {0u, 6u, 9u}) {
        SCOPED_TRACE(level);
        auto chunks = walk(write_stream({input}, pbzx::PbzxWriter::kDefaultChunkSize, level == 9 ? 42 : level).stream);
        ASSERT_EQ(chunks.size(), 1u);
        auto r = run_shell(
            fmt::format("python3 -c \"import lzma,sys; sys.stdout.buffer.write(lzma.compress(open(sys.argv[1],'rb')"
                        ".read(), format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset={}))\" {} > {}",
                        level, shell_quote(dir.str("in")), shell_quote(dir.str("ref.xz"))));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(chunks[0].data, read_whole_file(dir.path() / "ref.xz"));
    }
}

TEST(PbzxWriter, ZeroChunkSizeIsRefused) {
    EXPECT_THROW(pbzx::PbzxWriter(std::make_unique<common::CountingSink>(), 0), std::invalid_argument);
}

TEST(PbzxWriter, CreatingTheFileTruncatesAndReportsSystemErrors) {
    TempDir dir;
    write_whole_file(dir.path() / "old", Bytes(1000, 1));
    {
        auto w = pbzx::PbzxWriter::create_file(dir.str("old"));
        ASSERT_TRUE(w);
    }  // dropped without data: nothing written, not even the header
    EXPECT_EQ(fs::file_size(dir.path() / "old"), 0u);
    auto bad = pbzx::PbzxWriter::create_file(dir.str("missing/dir/out.pbzx"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "No such file or directory (os error 2)");
}

// Accepts `budget` bytes, then fails every write.
class FailingSink final : public common::Sink {
public:
    explicit FailingSink(std::size_t budget) : budget_(budget) {}
    std::expected<void, common::IoError> write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > budget_) return std::unexpected(common::os_error(ENOSPC));
        budget_ -= bytes.size();
        return {};
    }
    std::expected<void, common::IoError> write_zeros(std::uint64_t) override { return {}; }

private:
    std::size_t budget_;
};

TEST(PbzxWriter, AFailedWriteStopsTheWriterForGood) {
    pbzx::PbzxWriter w(std::make_unique<FailingSink>(12 + 16 + 10), 256);
    auto first = w.write_cpio(random_bytes(1000, 3));  // fails inside the first chunk's data
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "I/O error: No space left on device (os error 28)");
    EXPECT_TRUE(w.failed());
    auto again = w.write_cpio(Bytes{1});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, pbzx::PbzxError::Kind::Io);
    EXPECT_FALSE(w.flush());
    EXPECT_FALSE(std::move(w).finish());
}

TEST(PbzxWriter, OutputReadsWithPythonLzmaAndWithLoopOnBit24Readers) {
    REQUIRE_TOOL("python3");
    const fs::path tool = fixtures_path("pkg") / "mkpbzx.py";
    REQUIRE_FIXTURE(tool);
    // Default chunks: every chunk but the last declares exactly 0x1000000 bytes, which is what readers
    // that loop "while (word & 1 << 24)" rely on, starting from the header word.
    Bytes input(16 * 1024 * 1024 + 5000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i / 3);
    Written w = write_stream({input, Bytes(68, 'a')});
    TempDir dir;
    write_whole_file(dir.path() / "w.pbzx", w.stream);
    auto r = run_shell(fmt::format("python3 {} --read {} {}", shell_quote(tool.string()),
                                   shell_quote(dir.str("w.pbzx")), shell_quote(dir.str("back.cpio"))));
    ASSERT_EQ(r.status, 0);
    Bytes expected = concat({input, Bytes(68, 'a')});
    EXPECT_EQ(read_whole_file(dir.path() / "back.cpio"), expected);
    auto classic =
        run_shell(fmt::format("python3 {} --classic {}", shell_quote(tool.string()), shell_quote(dir.str("w.pbzx"))));
    ASSERT_EQ(classic.status, 0);
    // The 16 MiB chunk, then the 5000-byte chunk ends the walk (the third chunk is from a second call).
    EXPECT_EQ(classic.out, "2\n");
}

}  // namespace
