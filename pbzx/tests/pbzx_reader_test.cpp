// Decoding PBZX streams: stream shapes, chunk failures and their order, bounded output windows, and
// the fixture payloads against Python's lzma.

#include <random>

#include "pbzx/archive.hpp"
#include "pbzx/reader.hpp"
#include "test_support.hpp"

namespace {

using namespace pbzx_test;

// Holds the result of one decode in a form that two decode paths can compare field by field:
// either ok with the decoded bytes, or not ok with empty data and the full error text.
struct Outcome {
    bool ok = false;
    Bytes data;
    std::string error;
};

// Takes the Result by value. A failure keeps only its message. A success copies the archive's data
// span into Bytes, so the Outcome still holds the bytes after the archive is destroyed at return.
Outcome outcome_of(pbzx::Result<pbzx::Archive> r) {
    if (!r) return {false, {}, r.error().message()};
    auto d = r->data();
    return {true, Bytes(d.begin(), d.end()), {}};
}

// Decodes `stream` from memory and from a file: both paths must agree, since one decodes in place and
// the other reads each chunk inside its task.
Outcome decode_both_ways(const Bytes& stream) {
    // The first of four decodes; the file, memory-window and file-window outcomes below are each
    // checked against this one.
    Outcome from_memory = outcome_of(pbzx::Archive::from_reader(std::make_unique<common::MemorySource>(stream)));
    TempDir dir;
    write_whole_file(dir.path() / "s.pbzx", stream);
    Outcome from_file = outcome_of(pbzx::Archive::open(dir.str("s.pbzx")));
    EXPECT_EQ(from_memory.ok, from_file.ok);
    EXPECT_EQ(from_memory.error, from_file.error);
    EXPECT_EQ(from_memory.data, from_file.data);

    // The same stream as a window onto a larger source (bytes before and after it, as a package's heap
    // has), in memory and in a file: the stream ends where the window does.
    Bytes framed(5, 0xEE);
    // Puts 5 bytes of 0xEE before the stream and 40 bytes of 0xFF after it. The window below
    // starts at offset 5 and spans exactly stream.size() bytes, so neither filler may change the
    // outcome.
    framed.insert(framed.end(), stream.begin(), stream.end());
    framed.insert(framed.end(), 40, 0xFF);
    write_whole_file(dir.path() / "framed", framed);
    auto in_file = common::FileSource::open(dir.str("framed"));
    EXPECT_TRUE(in_file);
    // Runs the window check twice, once over a memory base and once over the file base. The file
    // source is moved out of in_file here, so in_file is empty afterwards.
    for (std::shared_ptr<common::ByteSource> base :
         {std::shared_ptr<common::ByteSource>(std::make_shared<common::MemorySource>(framed)),
          std::shared_ptr<common::ByteSource>(std::move(*in_file))}) {
        // Offset 5 skips the 0xEE prefix, and the length stream.size() stops the window before the
        // 0xFF suffix.
        auto window = common::WindowSource::over(base, 5, stream.size());
        EXPECT_TRUE(window);
        Outcome from_window = outcome_of(pbzx::Archive::from_reader(std::move(*window)));
        EXPECT_EQ(from_memory.ok, from_window.ok);
        EXPECT_EQ(from_memory.error, from_window.error);
        EXPECT_EQ(from_memory.data, from_window.data);
    }
    // Mismatches between paths fail the test through EXPECT_EQ but do not change what is returned;
    // callers check only the in-memory outcome.
    return from_memory;
}

// Gives the same bytes for the same seed, because mt19937 is fully determined by its seed.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    // Compressible but not trivial: a small alphabet.
    for (auto& c : b) c = static_cast<std::uint8_t>('a' + rng() % 4);
    return b;
}

// A case either expects decoded bytes (expected set, error empty) or a failure (expected nullopt,
// error holding the exact message).
struct StreamCase {
    std::string name;
    Bytes stream;
    std::optional<Bytes> expected;  // decoded bytes, or...
    std::string error;              // ...the full error text
};

std::vector<StreamCase> stream_cases() {
    const Bytes x4095 = xz(pattern(4095, 1));
    // One MiB of zeros compresses to far fewer bytes, so declaring 10 for it is overrun early, and
    // declaring 1 MiB for it decodes exactly.
    const Bytes big = Bytes(1 << 20, 0);
    const Bytes hello = bytes_of("hello, payload");
    const Bytes xhello = xz(hello);
    // The pattern's compressed form is long enough that flipping its middle byte lands inside the
    // LZMA data rather than in the xz headers, hence "lzma data error".
    Bytes flipped = xz(pattern(100000, 2));
    flipped[flipped.size() / 2] ^= 0x55;
    const Bytes two_streams = concat({xhello, xhello});
    // Offset 28 in these texts is the 12-byte stream header plus the 16-byte chunk header, where
    // the first chunk's data begins.
    const std::string premature = "Decompression error: Failed to decompress chunk at offset 28: premature eof";
    const std::string corrupt = "Decompression error: Failed to decompress chunk at offset 28: corrupt xz stream";
    const std::string short_read = "I/O error: failed to fill whole buffer";
    const Bytes header = pbzx_header();

    // Chunks are built from a be64 uncompressed size, a be64 compressed size and the data. Equal
    // sizes mean the data is stored, so in the equal-sizes case the xz bytes come back unchanged.
    std::vector<StreamCase> cases = {
        {"header_only", pbzx_header(), Bytes{}, ""},
        {"any_header_word", pbzx_header(0xDEADBEEF), Bytes{}, ""},
        {"zero_chunk_header_ends_the_list", concat({pbzx_header(), be64(0), be64(0), bytes_of("garbage follows")}),
         Bytes{}, ""},
        {"eleven_bytes", Bytes(header.begin(), header.begin() + 11), std::nullopt, short_read},
        {"short_even_without_magic", bytes_of("PK\3\4"), std::nullopt, short_read},
        {"zip_signature", concat({Bytes{0x50, 0x4B, 0x03, 0x04}, be64(0)}), std::nullopt,
         "Invalid PBZX magic: expected 'pbzx', got [80, 75, 3, 4]"},
        {"xz_chunk", concat({pbzx_header(), pbzx_chunk(hello.size(), xhello)}), hello, ""},
        {"equal_sizes_mean_stored_even_for_xz_bytes", concat({pbzx_header(), pbzx_chunk(xhello.size(), xhello)}),
         xhello, ""},
        {"empty_data_declaring_five", concat({pbzx_header(), pbzx_chunk(5, {})}), std::nullopt, premature},
        {"one_byte_short", concat({pbzx_header(), pbzx_chunk(4096, x4095)}), std::nullopt,
         "Invalid chunk at offset 28: Decompressed size mismatch: expected 4096, got 4095"},
        {"longer_than_declared", concat({pbzx_header(), pbzx_chunk(10, xz(big))}), std::nullopt,
         "Invalid chunk at offset 28: Decompressed size mismatch: expected 10, got more than 10"},
        {"exactly_declared_then_end", concat({pbzx_header(), pbzx_chunk(big.size(), xz(big))}), big, ""},
        {"bytes_after_the_xz_stream", concat({pbzx_header(), pbzx_chunk(hello.size(), concat({xhello, Bytes{0}}))}),
         std::nullopt, corrupt},
        {"two_xz_streams", concat({pbzx_header(), pbzx_chunk(2 * hello.size(), two_streams)}), std::nullopt, corrupt},
        {"truncated_xz_stream",
         concat({pbzx_header(), pbzx_chunk(hello.size(), Bytes(xhello.begin(), xhello.end() - 9))}), std::nullopt,
         premature},
        {"damaged_xz_data", concat({pbzx_header(), pbzx_chunk(100000, flipped)}), std::nullopt,
         "Decompression error: Failed to decompress chunk at offset 28: lzma data error"},
        {"not_xz_at_all", concat({pbzx_header(), pbzx_chunk(50, bytes_of("this is not an xz stream at all"))}),
         std::nullopt,
         "Decompression error: Failed to decompress chunk at offset 28: stream/file format not recognized"},
        {"data_beyond_the_end", concat({pbzx_header(), be64(5), be64(1ull << 62), bytes_of("abc")}), std::nullopt,
         short_read},
        {"sizes_that_add_up_past_2_64",
         concat({pbzx_header(), be64(~0ull), be64(1), Bytes{0}, be64(~0ull), be64(1), Bytes{0}}), std::nullopt,
         premature},
    };
    // After the last chunk, up to 7 stray bytes are not a chunk header; 8 to 15 are a cut-off one.
    for (std::size_t extra = 1; extra <= 15; ++extra) {
        Bytes s = concat({pbzx_header(), pbzx_chunk(hello.size(), xhello), Bytes(extra, 0xAB)});
        // For example, extra 7 yields "trailing_7_bytes" expecting hello, and extra 8 yields
        // "trailing_8_bytes" expecting short_read. Both fields are chosen by the same extra < 8
        // test, so they never disagree.
        cases.push_back({fmt::format("trailing_{}_bytes", extra), s, extra < 8 ? std::optional(hello) : std::nullopt,
                         extra < 8 ? "" : short_read});
    }
    return cases;
}

class StreamShape : public ::testing::TestWithParam<StreamCase> {};

// Every case goes through decode_both_ways, so one case checks the memory, file and both window
// paths against each other as well as against its expectation.
TEST_P(StreamShape, DecodesOrFailsWithItsMessage) {
    const StreamCase& c = GetParam();
    Outcome got = decode_both_ways(c.stream);
    if (c.expected) {
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.data, *c.expected);
    } else {
        ASSERT_FALSE(got.ok);
        EXPECT_EQ(got.error, c.error);
    }
}

// gtest uses each case's name as the test name, so the names in stream_cases must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pbzx, StreamShape, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PbzxReader, KeepsTheHeaderWordAndCountsConsumedBytes) {
    Bytes hello = bytes_of("hello");
    // The 5-byte chunk declares 5 and carries 5 raw bytes, so it is stored. The 3 trailing zero
    // bytes are too few to start a chunk header.
    Bytes s = concat({pbzx_header(0x0123456789ABCDEFull), pbzx_chunk(5, hello), Bytes(3, 0)});
    auto reader = pbzx::PbzxReader::create(std::make_unique<common::MemorySource>(s));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->flags(), 0x0123456789ABCDEFull);
    // 12 is the 4-byte magic plus the 8-byte header word.
    EXPECT_EQ(reader->position(), 12u);
    auto chunks = reader->read_chunk_headers();
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 1u);
    // The chunk header starts at 12 and its data at 12 + 16 = 28; offset records where the data
    // begins.
    EXPECT_EQ((*chunks)[0].offset, 28u);
    EXPECT_TRUE((*chunks)[0].stored());
    // 28 + 5 data bytes = 33.
    EXPECT_EQ(reader->position(), 33u);  // the three stray bytes are not consumed
}

TEST(PbzxReader, JoinsManyChunksInStreamOrder) {
    // Mixed xz and stored chunks of different sizes, more chunks than threads.
    Bytes stream = pbzx_header(), expected;
    for (unsigned i = 0; i < 64; ++i) {
        Bytes piece = pattern(1000 + 37 * i, i);
        expected.insert(expected.end(), piece.begin(), piece.end());
        // Every third chunk (i = 0, 3, 6, ...) is stored raw with equal sizes. The rest are xz at
        // level i % 10. Sizes run from 1000 to 1000 + 37 × 63 = 3331 bytes.
        stream = concat({stream, pbzx_chunk(piece.size(), i % 3 == 0 ? piece : xz(piece, i % 10))});
    }
    Outcome got = decode_both_ways(stream);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.data, expected);
}

TEST(PbzxReader, StreamsLargerThanOneRoundDecodeWhole) {
    // Output is allocated in rounds that grow with what has been decoded (here from a first round of
    // 1 MiB): chunks spanning several rounds, a stored chunk among them, and one chunk larger than its
    // round, which grows as it decodes. From memory and from a file.
    Bytes stream = pbzx_header(), expected;
    auto add = [&](const Bytes& piece, const Bytes& body) {
        expected.insert(expected.end(), piece.begin(), piece.end());
        stream = concat({stream, pbzx_chunk(piece.size(), body)});
    };
    // Twelve 256 KiB chunks make 3 MiB, which spans several rounds when the first round is 1 MiB.
    for (unsigned i = 0; i < 12; ++i) {
        const Bytes piece = pattern(256u << 10, 20 + i);
        add(piece, xz(piece, 0));
    }
    const Bytes stored = pattern(5000, 9);
    add(stored, stored);
    Bytes large(9u << 20, 0);
    // Making the last byte nonzero means the 9 MiB chunk's end differs from its zero body, so the
    // comparison also checks that its final byte was written.
    large.back() = 0x77;
    add(large, xz(large, 0));
    const Bytes tail = pattern(3000, 10);
    add(tail, xz(tail));
    TempDir dir;
    write_whole_file(dir.path() / "s.pbzx", stream);
    for (bool in_memory : {true, false}) {
        SCOPED_TRACE(in_memory ? "memory" : "file");
        auto reader = in_memory ? pbzx::PbzxReader::create(std::make_unique<common::MemorySource>(stream))
                                : pbzx::PbzxReader::open(dir.str("s.pbzx"));
        ASSERT_TRUE(reader);
        // The argument sets the first output round to 1 MiB, smaller than the 9 MiB chunk that
        // comes later.
        auto out = reader->decompress_parallel(1u << 20);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_TRUE(Bytes(out->span().begin(), out->span().end()) == expected);
    }
    // A damaged first chunk: its error, whatever the chunks after it declare.
    Bytes damaged = stream;
    // 12 + 16 + 200 = 228 is 200 bytes past the first chunk's data start at 28.
    damaged[12 + 16 + 200] ^= 0x40;  // inside the first chunk's xz data
    auto reader = pbzx::PbzxReader::create(std::make_unique<common::MemorySource>(damaged));
    ASSERT_TRUE(reader);
    auto out = reader->decompress_parallel(1u << 20);
    ASSERT_FALSE(out);
    // Only the prefix is pinned, because which liblzma message this particular flip produces is
    // not fixed by the test.
    EXPECT_TRUE(out.error().message().starts_with("Decompression error: Failed to decompress chunk at offset 28: "))
        << out.error().message();
}

TEST(PbzxReader, ReportsTheFirstFailingChunkInStreamOrder) {
    // Chunks 2 and 5 (counting from 0) fail differently; chunk 5's failure is cheaper to find, so a
    // reader reporting whichever failed first in time would often pick it.
    Bytes stream = pbzx_header();
    std::uint64_t offset_of_2 = 0;
    for (unsigned i = 0; i < 8; ++i) {
        Bytes piece = pattern(200000, i);
        Bytes body = xz(piece);
        std::uint64_t declared = piece.size();
        // Chunk 2 decodes fully to 200000 bytes and only then misses its declared 200001. Chunk
        // 5's two bytes "xx" fail at once.
        if (i == 2) declared += 1;          // size mismatch, found only after decoding all of it
        if (i == 5) body = bytes_of("xx");  // not xz, found at once
        // Taken before chunk 2 is appended, so stream.size() is where its 16-byte header starts;
        // adding 16 gives the data offset that errors report.
        if (i == 2) offset_of_2 = stream.size() + 16;
        stream = concat({stream, pbzx_chunk(declared, body)});
    }
    Outcome got = decode_both_ways(stream);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error,
              fmt::format("Invalid chunk at offset {}: Decompressed size mismatch: expected 200001, got 200000",
                          offset_of_2));
}

TEST(PbzxReader, MissingFileIsAnIoErrorWithTheSystemText) {
    auto r = pbzx::Archive::open("/nonexistent/dir/payload.pbzx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, pbzx::PbzxError::Kind::Io);
    // The text joins the system's strerror with errno, which is 2 for a missing path.
    EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2)");
}

TEST(PbzxReader, SingleChunkDecoderUsesTheSameRules) {
    Bytes hello = bytes_of("hello");
    // The 0 is replaced below by the xz length. This makes the sizes unequal, so the chunk is
    // treated as xz and not as stored.
    pbzx::ChunkHeader h{5, 0, 28};
    Bytes xhello = xz(hello);
    h.compressed_size = xhello.size();
    auto ok = pbzx::decompress_chunk(h, xhello);
    ASSERT_TRUE(ok);
    EXPECT_EQ(text_of(ok->span()), "hello");
    // With 4 declared, the error says "more than 4" instead of the full length 5, so decoding
    // stops once output passes the declaration.
    h.uncompressed_size = 4;
    auto bad = pbzx::decompress_chunk(h, xhello);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "Invalid chunk at offset 28: Decompressed size mismatch: expected 4, got more than 4");
}

// ---- fixtures

TEST(PbzxFixtures, PayloadsDecodeToTheCpioTheyWereMadeFrom) {
    const fs::path dir = fixtures_path("pkg") / "out";
    REQUIRE_FIXTURE(dir / "pbzx");
    const Bytes cpio = read_whole_file(dir / "cpio/bsd-odc.cpio");
    // Each fixture's expected header word. Two of them share a value, and every fixture must
    // decode to the same bsd-odc cpio.
    const std::pair<const char*, std::uint64_t> payloads[] = {
        {"payload-bit56.pbzx", 0x0100000000000000ull},
        {"payload-apple.pbzx", 0x1000000ull},
        {"payload-xzcli.pbzx", 0x0100000000000000ull},
    };
    for (auto [name, word] : payloads) {
        SCOPED_TRACE(name);
        auto reader = pbzx::PbzxReader::open((dir / "pbzx" / name).string());
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->flags(), word);
        // Called with no round size, so the reader's default is used.
        auto data = reader->decompress_parallel();
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_EQ(Bytes(data->span().begin(), data->span().end()), cpio);
    }
}

TEST(PbzxFixtures, MixedStoredAndXzChunksMatchPythonLzma) {
    const fs::path file = fixtures_path("pkg") / "out/pbzx/multi-256-stored.pbzx";
    REQUIRE_FIXTURE(file);
    REQUIRE_TOOL("python3");
    TempDir tmp;
    // mkpbzx.py --read writes its own decoding to ref.cpio, which serves as the reference for the
    // library's output.
    auto r =
        run_shell(fmt::format("python3 {} --read {} {}", shell_quote((fixtures_path("pkg") / "mkpbzx.py").string()),
                              shell_quote(file.string()), shell_quote(tmp.str("ref.cpio"))));
    ASSERT_EQ(r.status, 0);
    auto reader = pbzx::PbzxReader::open(file.string());
    ASSERT_TRUE(reader);
    auto chunks = reader->read_chunk_headers();
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 5u);
    int stored = 0;
    // stored() is a bool, so each chunk adds 0 or 1; the fixture is expected to hold 5 chunks, 2
    // of them stored.
    for (const auto& c : *chunks) stored += c.stored();
    EXPECT_EQ(stored, 2);
    auto archive = pbzx::Archive::open(file.string());
    ASSERT_TRUE(archive) << archive.error().message();
    // The library's Archive output must equal the Python decoding byte for byte.
    EXPECT_EQ(Bytes(archive->data().begin(), archive->data().end()), read_whole_file(tmp.path() / "ref.cpio"));
}

}  // namespace
