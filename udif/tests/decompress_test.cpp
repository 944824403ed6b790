// Run decoding and the partition decoders (sequential into a sink, parallel into memory or a file), over
// images assembled here byte by byte: data fork, XML property list, trailer.

#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lzfse.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/byte_source.hpp"
#include "common/file_util.hpp"
#include "common/memory.hpp"
#include "common/sink.hpp"
#include "udif/decompress.hpp"
#include "udif/format.hpp"
#include "udif/partition_choice.hpp"
#include "udif/reader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using udif::BlockType;
using Kind = udif::MorvError::Kind;

// Sector size that run positions and counts are given in: a run at sector 6 with 8 sectors covers
// output bytes 3072 to 7168.
constexpr std::uint64_t kSector = 512;

// ---- test data and codecs ----

Bytes sample(std::size_t size, unsigned seed) {
    // Text-like bytes with some repetition, so every codec has something to do.
    std::mt19937 rng(seed);
    // Exactly eight fragments, because the picker below takes rng() % 8; adding or dropping an
    // entry changes which ones can appear.
    static const char* words[] = {"catalog ", "extent ", "volume ", "header ", "node ", "leaf ", "\n", "0123 "};
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const char* w = words[rng() % 8];
        // A fragment is cut off once `size` is reached, so the result is exactly `size` bytes,
        // even mid-word.
        for (const char* c = w; *c && out.size() < size; ++c) out.push_back(static_cast<std::uint8_t>(*c));
        // About one pick in five also appends a random byte. The seeded mt19937 makes the whole
        // sequence depend only on `seed`, so a test can rebuild the same bytes as its expected
        // output.
        if (rng() % 5 == 0 && out.size() < size) out.push_back(static_cast<std::uint8_t>(rng()));
    }
    return out;
}

Bytes zlib_encode(const Bytes& data) {
    // compressBound gives room for the worst case; compress2 overwrites `size` with the length it
    // actually produced, and the resize trims to that.
    uLongf size = compressBound(data.size());
    Bytes out(size);
    // EXPECT rather than ASSERT: a failure is recorded but the helper still returns its bytes, so
    // the calling test goes on and fails at its own checks.
    EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 6), Z_OK);
    out.resize(size);
    return out;
}

Bytes bzip2_encode(const Bytes& data) {
    // Output room of the input plus 1% plus 600 bytes, enough for bzip2's worst-case growth.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    Bytes out(size);
    // Block size 9 (900 000-byte blocks). The 900 KiB sample in
    // failures_agree_and_the_lowest_output_position_wins is 921 600 bytes, so its stream holds two
    // blocks.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                       const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                       static_cast<unsigned>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

Bytes xz_encode(const Bytes& data) {
    // The bound covers the largest possible .xz output; `pos` starts at 0 and is advanced to the
    // number of bytes written, which the resize keeps.
    Bytes out(lzma_stream_buffer_bound(data.size()));
    std::size_t pos = 0;
    // Preset 6 with a CRC-64 check in the stream, so damage to the data or to the check itself can
    // be found when decoding.
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(), &pos,
                                      out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

Bytes lzfse_encode(const Bytes& data) {
    // Output room of the input plus 4096 bytes. lzfse_encode_buffer returns 0 when the output does
    // not fit, which the EXPECT_GT below reports.
    Bytes out(data.size() + 4096);
    std::size_t size = lzfse_encode_buffer(out.data(), out.size(), data.data(), data.size(), nullptr);
    EXPECT_GT(size, 0u);
    out.resize(size);
    return out;
}

// Maps a run type to its test encoder. Every other type, Raw included, gets its bytes back
// unchanged, so callers can pass plain bytes for raw or ignored runs.
Bytes encode(BlockType type, const Bytes& data) {
    switch (type) {
        case BlockType::Zlib: return zlib_encode(data);
        case BlockType::Bzip2: return bzip2_encode(data);
        case BlockType::Xz: return xz_encode(data);
        case BlockType::Lzfse: return lzfse_encode(data);
        default: return data;
    }
}

// `a` is taken by value, so the caller's vector is untouched and the joined copy is returned.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// No bounds check: `n` must not exceed b.size().
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// ---- image assembly ----

std::string base64(const Bytes& in) {
    // The standard base64 alphabet; each output character is the entry for one 6-bit group.
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three input bytes fill a 24-bit value that becomes four characters. Missing bytes count as
    // zero and show as '=', so one trailing byte gives two characters plus "==".
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (i + 1 < in.size()) v |= std::uint32_t{in[i + 1]} << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? abc[v & 63] : '=';
    }
    return out;
}

// One entry of a block map as a test states it. `stored` is always appended to the data fork, even
// when `offset` points the run elsewhere.
struct TestRun {
    BlockType type;
    std::uint64_t sector_number;
    std::uint64_t sector_count;
    Bytes stored = {};
    std::optional<std::uint64_t> offset = {};  // into the data fork; default: where `stored` is placed
    std::optional<std::uint64_t> length = {};  // default: stored.size()
};

// One partition: its block map and the plist fields that carry it.
struct TestPartition {
    std::string name = "disk image (Apple_HFS : 0)";
    std::vector<TestRun> runs;
    std::optional<std::uint64_t> sector_count = {};  // default: end of the last run
    std::string id = "0";
    std::optional<std::uint32_t> checksum = {};  // the block map's CRC-32 field; default: none
    std::uint64_t data_offset = 0;               // the block map's data_offset; default run offsets count from it
};

// Lays out a flattened image: every run's stored bytes one after another in a single data fork
// (all partitions, in order), then the XML plist with one base64-encoded block map per partition,
// then the koly trailer. Trailer fields not set here keep KolyHeader's defaults.
Bytes build_image(const std::vector<TestPartition>& parts) {
    Bytes fork;
    std::string entries;
    for (const TestPartition& p : parts) {
        udif::MishHeader m;
        std::memcpy(m.magic.data(), "mish", 4);
        m.version = 1;
        std::uint64_t end = 0;
        for (const TestRun& r : p.runs) {
            udif::BlockRun run;
            run.block_type = r.type;
            run.sector_number = r.sector_number;
            run.sector_count = r.sector_count;
            // By default the offset is where the bytes land, counted from the block map's
            // data_offset: a second partition with data_offset 512 whose bytes start at fork
            // position 512 gets offset 0.
            run.compressed_offset = r.offset.value_or(fork.size() - p.data_offset);
            run.compressed_length = r.length.value_or(r.stored.size());
            fork.insert(fork.end(), r.stored.begin(), r.stored.end());
            // The largest run end, not the last one's, so a default sector_count also covers
            // tables given out of order.
            end = std::max(end, r.sector_number + r.sector_count);
            m.runs.push_back(run);
        }
        m.sector_count = p.sector_count.value_or(end);
        m.data_offset = p.data_offset;
        if (p.checksum) {
            m.checksum_type = 2;
            m.checksum_size = 32;
            // The checksum's first four bytes hold the CRC most significant byte first: 0x12345678
            // becomes 12 34 56 78.
            for (int i = 0; i < 4; ++i) m.checksum[i] = static_cast<std::uint8_t>(*p.checksum >> (24 - 8 * i));
        }
        m.run_count = static_cast<std::uint32_t>(m.runs.size());
        // Set to the run count here; DmgWriter::finish instead stores the partition's index in
        // this field.
        m.block_descriptors = m.run_count;
        // Name and id go into the XML without escaping, so test names must not contain '<' or '&'.
        entries += "<dict><key>Name</key><string>" + p.name + "</string><key>ID</key><string>" + p.id +
                   "</string><key>Data</key><data>" + base64(m.to_bytes()) + "</data></dict>";
    }
    // Each block map sits in the resource-fork dictionary's blkx array, the place a reader looks
    // for partitions.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>resource-fork</key><dict>"
        "<key>blkx</key><array>" +
        entries + "</array></dict></dict></plist>\n";
    udif::KolyHeader h;
    std::memcpy(h.magic.data(), "koly", 4);
    h.version = 4;
    // The trailer is the image's last bytes. The data fork starts at offset 0 (the default) and
    // the XML directly follows it, hence xml_offset equals the fork's length.
    h.header_size = 512;
    h.flags = 1;
    h.data_fork_length = fork.size();
    h.segment_number = 1;
    h.segment_count = 1;
    h.xml_offset = fork.size();
    h.xml_length = xml.size();
    h.image_variant = 1;
    // Final layout: data fork, then XML, then trailer.
    Bytes image = fork;
    image.insert(image.end(), xml.begin(), xml.end());
    auto trailer = h.to_bytes();
    image.insert(image.end(), trailer.begin(), trailer.end());
    return image;
}

udif::DmgReader open_image(const std::vector<TestPartition>& parts) {
    // Opens from memory; a failure throws, so a bad test image stops the test with the reader's
    // message.
    auto r = udif::DmgReader::with_options(std::make_unique<common::MemorySource>(build_image(parts)), true);
    if (!r) throw std::runtime_error("test image does not open: " + r.error().message());
    return std::move(*r);
}

// The decoders of partition `id`: sequential into a sink, in parallel into memory, and in parallel into
// a new file. They must agree on bytes or on the error.
struct Decoded {
    // Decoded by decompress_partition_to into a VectorSink.
    udif::Result<Bytes> sequential;
    // decompress_partition_parallel's result, built in memory.
    udif::Result<Bytes> parallel;
    // decompress_entry_to_file into a fresh temporary file, read back.
    udif::Result<Bytes> file;
};

// Each call gives a new, empty, unnamed file; a failure throws.
common::UniqueFd new_file() {
    auto fd = common::anonymous_temp_file();
    if (!fd) throw std::runtime_error("no temporary file: " + fd.error().message);
    return std::move(*fd);
}

// Reads the whole file back from offset 0, sized by fstat; holes come back as zero bytes.
Bytes file_bytes(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    Bytes out(static_cast<std::size_t>(st.st_size));
    // A single pread is expected to return every byte.
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

// Finds the entry by id, decodes it into a new file, and checks that the returned count matches
// the file's size.
udif::Result<Bytes> decode_into_file(udif::DmgReader& reader, std::int32_t id) {
    auto entry = reader.find_by_id(id);
    if (!entry) return std::unexpected(entry.error());
    common::UniqueFd fd = new_file();
    auto count = udif::decompress_entry_to_file(reader, **entry, fd.get());
    if (!count) return std::unexpected(count.error());
    Bytes out = file_bytes(fd.get());
    EXPECT_EQ(*count, out.size());
    return out;
}

// Runs all three decoders on the same reader and partition; id defaults to 0, the id build_image
// gives by default.
Decoded decode_both(udif::DmgReader& reader, std::int32_t id = 0) {
    Bytes streamed;
    common::VectorSink sink(streamed);
    auto count = udif::decompress_partition_to(reader, id, sink);
    // Starts from the bytes streamed so far and is replaced by the error if the decoder failed, so
    // a failed result holds only the error.
    udif::Result<Bytes> sequential = streamed;
    if (!count) sequential = std::unexpected(count.error());
    Decoded d{std::move(sequential), udif::decompress_partition_parallel(reader, id), decode_into_file(reader, id)};
    // The count is only checked on success; after a failure `streamed` may hold a prefix.
    if (count) {
        EXPECT_EQ(*count, streamed.size());
    }
    return d;
}

// Compares the parallel and file results against the sequential one: success or failure must
// match; then the bytes must be equal, or the error kind and message must be.
void expect_same_outcome(const Decoded& d) {
    for (const udif::Result<Bytes>* other : {&d.parallel, &d.file}) {
        // The message shown is that of whichever side failed. An ASSERT failure returns from this
        // helper, so the second comparison is skipped.
        ASSERT_EQ(d.sequential.has_value(), other->has_value())
            << (d.sequential ? other->error().message() : d.sequential.error().message());
        if (d.sequential) {
            EXPECT_TRUE(*d.sequential == **other);
        } else {
            EXPECT_EQ(d.sequential.error().kind, other->error().kind);
            EXPECT_EQ(d.sequential.error().message(), other->error().message());
        }
    }
}

// ---- one run, every codec ----

struct CodecCase {
    const char* name;
    BlockType type;
};

// Parameterised by codec; every TEST_P below runs once per INSTANTIATE entry.
class RunDecoding : public ::testing::TestWithParam<CodecCase> {};

// Decodes into a buffer full of 0xAA, so bytes the decoder forgot to write show.
udif::Result<Bytes> decode_run(BlockType type, const Bytes& stored, std::size_t out_len) {
    // One block over the stored bytes, decoding to out_len output bytes with codec `type`.
    udif::ReadBlock block{stored, 0, out_len, type};
    Bytes out(out_len, 0xAA);
    auto r = udif::reader::decompress_block(block, out);
    if (!r) return std::unexpected(r.error());
    return out;
}

TEST_P(RunDecoding, complete_short_and_long_streams) {
    const BlockType type = GetParam().type;
    // 64 KiB of sample data, compressed per codec.
    const Bytes data = sample(64 * 1024, 1);

    auto full = decode_run(type, encode(type, data), data.size());
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_TRUE(*full == data);

    // A complete stream of 1000 bytes in a 4096-byte run: the rest is zeros (old images rely on it).
    auto short_run = decode_run(type, encode(type, head(data, 1000)), 4096);
    ASSERT_TRUE(short_run) << short_run.error().message();
    // 1000 decoded bytes plus 3096 zeros make the 4096-byte run.
    EXPECT_TRUE(*short_run == concat(head(data, 1000), Bytes(3096, 0)));

    // A stream that holds more than the run (less than twice): the run keeps the first bytes.
    auto long_run = decode_run(type, encode(type, head(data, 6000)), 4096);
    ASSERT_TRUE(long_run) << long_run.error().message();
    // 6000 bytes decoded, the first 4096 kept. For LZFSE a stream of twice the run is refused
    // instead (see lzfse_stream_twice_the_run_is_buffer_too_small).
    EXPECT_TRUE(*long_run == head(data, 4096));

    // Bytes after the end of the stream are not looked at.
    auto trailing = decode_run(type, concat(encode(type, head(data, 4096)), Bytes(100, 0x5A)), 4096);
    ASSERT_TRUE(trailing) << trailing.error().message();
    EXPECT_TRUE(*trailing == head(data, 4096));
}

TEST_P(RunDecoding, cut_short_or_corrupt_streams_are_errors) {
    const BlockType type = GetParam().type;
    // LZFSE reports damage as a decompression error; the other three codecs report it as Io.
    const Kind expected = type == BlockType::Lzfse ? Kind::Decompression : Kind::Io;
    const Bytes data = sample(64 * 1024, 2);
    const Bytes stored = encode(type, data);

    // Each call flips every bit of one byte in a fresh copy, so the cases stay independent.
    auto damaged = [&](std::size_t at) {
        Bytes b = stored;
        b[at] ^= 0xFF;
        return b;
    };
    // Damage in the middle of a stream can make it decode to more than the run holds, which is then cut
    // to the run like any longer stream; these places are always detected.
    const struct {
        const char* what;
        Bytes stored;
    } cases[] = {
        {"half the stream", head(stored, stored.size() / 2)},
        // All data present, only the end marker (and its checksum) missing.
        {"end marker missing", head(stored, stored.size() - 4)},
        {"last byte damaged", damaged(stored.size() - 1)},
        {"first byte damaged", damaged(0)},
        {"no bytes at all", {}},
    };
    // Each case is decoded into a run of the full 64 KiB, so a cut stream cannot pass as a short
    // run padded with zeros.
    for (const auto& c : cases) {
        auto r = decode_run(type, c.stored, data.size());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, expected) << c.what << ": " << r.error().message();
    }
}

TEST_P(RunDecoding, a_stream_longer_than_its_run_is_checked_to_its_end) {
    const BlockType type = GetParam().type;
    if (type == BlockType::Lzfse) GTEST_SKIP() << "LZFSE streams carry no check of their own";
    const Bytes data = sample(64 * 1024, 6);
    Bytes stored = encode(type, data);
    // The run keeps the first 4 KiB; the damage lies in the stream's check, far past them.
    stored[stored.size() - 3] ^= 0x01;
    auto r = decode_run(type, stored, 4096);
    ASSERT_FALSE(r) << "damage past the run went unseen";
    EXPECT_EQ(r.error().kind, Kind::Io) << r.error().message();
    // Every byte of the stream, damaged in turn: the run's bytes are right or the run fails.
    const Bytes small = encode(type, head(data, 3000));
    std::size_t refused = 0;
    for (std::size_t i = 0; i < small.size(); ++i) {
        Bytes b = small;
        b[i] ^= 0xFF;
        auto d = decode_run(type, b, 2048);
        if (d) {
            // A run that decodes must give exactly the right bytes; a damaged byte only in the
            // discarded tail must still not slip through as a wrong value.
            EXPECT_TRUE(*d == head(data, 2048)) << "byte " << i;
        } else {
            ++refused;
        }
    }
    // More than half of the single-byte damages must be refused.
    EXPECT_GT(refused, small.size() / 2);
}

// The name generator uses each case's name, so instances read as …/zlib, …/bzip2 and so on.
INSTANTIATE_TEST_SUITE_P(Codecs, RunDecoding,
                         ::testing::Values(CodecCase{"zlib", BlockType::Zlib}, CodecCase{"bzip2", BlockType::Bzip2},
                                           CodecCase{"xz", BlockType::Xz}, CodecCase{"lzfse", BlockType::Lzfse}),
                         [](const auto& info) { return std::string(info.param.name); });

// 8192 bytes into a 4096-byte run, exactly twice its size, must fail with this exact message.
TEST(RunDecoding, lzfse_stream_twice_the_run_is_buffer_too_small) {
    const Bytes data = sample(8192, 3);
    auto r = decode_run(BlockType::Lzfse, lzfse_encode(data), 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "decompression error: LZFSE: BufferTooSmall");
}

// Every case decodes into one 512-byte sector.
TEST(RunDecoding, stored_kinds) {
    const Bytes hundred = sample(100, 4);
    const Bytes six_hundred = sample(600, 5);
    const struct {
        const char* what;
        BlockType type;
        Bytes stored;
        Bytes expected;
    } cases[] = {
        {"raw, short", BlockType::Raw, hundred, concat(hundred, Bytes(412, 0))},
        {"raw, long", BlockType::Raw, six_hundred, head(six_hundred, 512)},
        {"raw, empty", BlockType::Raw, {}, Bytes(512, 0)},
        {"zero fill", BlockType::ZeroFill, hundred, Bytes(512, 0)},
        // Ignore runs are sparse: stored bytes, if any, are not data.
        {"ignore", BlockType::Ignore, hundred, Bytes(512, 0)},
    };
    for (const auto& c : cases) {
        auto r = decode_run(c.type, c.stored, 512);
        ASSERT_TRUE(r) << c.what;
        EXPECT_TRUE(*r == c.expected) << c.what;
    }
    // ADC runs are not decoded; the message is checked word for word.
    auto adc = decode_run(BlockType::Adc, hundred, 512);
    ASSERT_FALSE(adc);
    EXPECT_EQ(adc.error().message(), "unsupported: ADC compression");
}

// ---- whole partitions, both decoders ----

TEST(PartitionDecoding, well_formed_tables_give_the_same_bytes_both_ways) {
    // Sizes: a is 3 sectors, b is 8 sectors, c is 700 bytes, which does not fill its 2-sector run.
    const Bytes a = sample(3 * kSector, 10);
    const Bytes b = sample(8 * kSector, 11);
    const Bytes c = sample(700, 12);
    // Expected bytes traced per case. Gaps: 1 zero sector, a, 2 zero sectors, b, then 6 zero
    // sectors up to sector 20, 20 sectors in all. Every kind: a, 3 zero sectors (zero fill and
    // ignore), b, c and 324 zeros, which completes 1024 bytes. Runs ending early: 1 sector of a,
    // then 2 zero sectors up to sector_count 3.
    const struct {
        const char* what;
        TestPartition part;
        Bytes expected;
    } cases[] = {
        {"empty table", {.runs = {}, .sector_count = 4}, Bytes(4 * kSector, 0)},
        {"gaps, terminator after the data",
         {.runs = {{BlockType::Zlib, 1, 3, zlib_encode(a)},
                   {BlockType::Bzip2, 6, 8, bzip2_encode(b)},
                   {BlockType::Terminator, 20, 0}},
          .sector_count = 20},
         concat(concat(concat(Bytes(kSector, 0), a), concat(Bytes(2 * kSector, 0), b)), Bytes(6 * kSector, 0))},
        {"every kind, comment at the start, short final run",
         {.runs = {{BlockType::Comment, 0, 0},
                   {BlockType::Raw, 0, 3, a},
                   {BlockType::ZeroFill, 3, 2},
                   {BlockType::Ignore, 5, 1},
                   {BlockType::Xz, 6, 8, xz_encode(b)},
                   {BlockType::Lzfse, 14, 2, lzfse_encode(c)},
                   {BlockType::Terminator, 16, 0}}},
         concat(concat(concat(a, Bytes(3 * kSector, 0)), b), concat(c, Bytes(2 * kSector - 700, 0)))},
        {"runs end before the partition does",
         {.runs = {{BlockType::Raw, 0, 1, head(a, 512)}}, .sector_count = 3},
         concat(head(a, 512), Bytes(2 * kSector, 0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reader = open_image({c.part});
        Decoded d = decode_both(reader);
        ASSERT_TRUE(d.sequential) << d.sequential.error().message();
        EXPECT_TRUE(*d.sequential == c.expected);
        expect_same_outcome(d);
    }
}

TEST(PartitionDecoding, misplaced_runs_are_refused_before_any_output) {
    const Bytes one = sample(kSector, 20);
    // In the 64 MiB case, (64 << 20) / 512 + 1 = 131073 sectors, or 67109376 bytes, one sector
    // over the limit. In the one-byte overlap case, the fork is only `one`'s 512 bytes: run 0
    // reads bytes 100 to 512 and run 1 reads byte 511.
    const struct {
        const char* what;
        TestPartition part;
        std::string message;
    } cases[] = {
        {"overlap",
         {.runs = {{BlockType::Raw, 0, 2, one}, {BlockType::Raw, 1, 1, one}}},
         "invalid block map: run 1 out of order or outside the partition"},
        {"two runs at sector 0",
         {.runs = {{BlockType::Raw, 0, 1, one}, {BlockType::Raw, 0, 1, one}}},
         "invalid block map: run 1 out of order or outside the partition"},
        {"out of order",
         {.runs = {{BlockType::Raw, 4, 1, one}, {BlockType::Raw, 2, 1, one}}, .sector_count = 8},
         "invalid block map: run 1 out of order or outside the partition"},
        {"past the end",
         {.runs = {{BlockType::Raw, 0, 1, one}, {BlockType::ZeroFill, 1, 4}}, .sector_count = 3},
         "invalid block map: run 1 out of order or outside the partition"},
        {"terminator past the end",
         {.runs = {{BlockType::Raw, 0, 1, one}, {BlockType::Terminator, 2, 0}}, .sector_count = 1},
         "invalid block map: run 1 out of order or outside the partition"},
        {"stored bytes past the data fork",
         {.runs = {{BlockType::Zlib, 0, 1, zlib_encode(one), std::nullopt, 4096}}},
         "invalid block map: run 0 stored bytes lie outside the data fork"},
        {"offset that wraps",
         {.runs = {{BlockType::Raw, 0, 1, one, UINT64_MAX - 10, 20}}},
         "invalid block map: run 0 stored bytes lie outside the data fork"},
        // One stored block read by several runs would be decoded once for each of them.
        {"runs reading the same stored bytes",
         {.runs = {{BlockType::Zlib, 0, 1, zlib_encode(one)}, {BlockType::Zlib, 1, 1, {}, 0, zlib_encode(one).size()}}},
         "invalid block map: runs 0 and 1 share stored bytes"},
        {"stored ranges that overlap by one byte",
         {.runs = {{BlockType::Raw, 0, 1, {}, 100, 412},
                   {BlockType::Raw, 1, 1, {}, 511, 1},
                   {BlockType::Raw, 2, 1, one, 0, 100}}},
         "invalid block map: runs 0 and 1 share stored bytes"},
        {"compressed run above 64 MiB",
         {.runs = {{BlockType::Zlib, 0, (64u << 20) / kSector + 1, zlib_encode(one)}}},
         "invalid block map: run 0 expands to 67109376 bytes, more than the 67108864 a compressed run may hold"},
        {"compressed run storing above 128 MiB",
         {.runs = {{BlockType::Xz, 0, 1, {}, 0, (128u << 20) + 1}}},
         "invalid block map: run 0 stores 134217729 bytes, more than the 134217728 a compressed run may store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reader = open_image({c.part});
        Bytes streamed;
        common::VectorSink sink(streamed);
        // Each table must be refused before anything is written, which the empty `streamed` below
        // checks.
        auto seq = udif::decompress_partition_to(reader, 0, sink);
        ASSERT_FALSE(seq);
        EXPECT_EQ(seq.error().message(), c.message);
        EXPECT_TRUE(streamed.empty());
        expect_same_outcome(decode_both(reader));
    }
}

// Older hdiutil versions give each block map the data-fork position of its partition's stored bytes and
// count the runs' offsets from there.
TEST(PartitionDecoding, runs_are_placed_from_the_block_maps_data_offset) {
    // a is 2 sectors, b is 3 sectors and `first` is 1 sector.
    const Bytes a = sample(2 * kSector, 30);
    const Bytes b = sample(3 * kSector, 31);
    const Bytes first = sample(kSector, 32);
    const TestPartition before{.runs = {{BlockType::Raw, 0, 1, first}}, .id = "0"};
    // The second partition's bytes follow the first's, so its runs, counted from 0, would read those.
    const TestPartition moved{.runs = {{BlockType::Zlib, 0, 2, zlib_encode(a)}, {BlockType::Raw, 2, 3, b}},
                              .id = "1",
                              .data_offset = first.size()};
    // Fork layout: `first` (512 bytes), zlib(a), then b. Partition 1's block map starts at 512, so
    // its default offsets are 0 and zlib(a).size().
    auto reader = open_image({before, moved});
    Decoded d = decode_both(reader, 1);
    ASSERT_TRUE(d.sequential) << d.sequential.error().message();
    EXPECT_TRUE(*d.sequential == concat(a, b));
    expect_same_outcome(d);
    auto entry = reader.find_by_id(1);
    ASSERT_TRUE(entry);
    // A prefix of 3 sectors covers all of a and the first sector of b.
    auto prefix = udif::decompress_entry_prefix(reader, **entry, 3 * kSector);
    ASSERT_TRUE(prefix) << prefix.error().message();
    EXPECT_TRUE(*prefix == head(concat(a, b), 3 * kSector));

    // Length of the whole data fork.
    const std::uint64_t fork = first.size() + zlib_encode(a).size() + b.size();
    const struct {
        const char* what;
        std::uint64_t data_offset;
        std::size_t run;                      // the run given `offset`
        std::optional<std::uint64_t> offset;  // default: where its bytes are, counted from data_offset
        std::string message;
    } hostile[] = {
        {"data offset past the data fork",
         fork + 1,
         0,
         {},
         "invalid block map: run 0 stored bytes lie outside the data fork"},
        {"data offset plus run offset wraps", UINT64_MAX - 100, 0, 200,
         "invalid block map: run 0 stored bytes lie outside the data fork"},
        {"last run ends one byte past the data fork",
         first.size() + 1,
         1,
         {},
         "invalid block map: run 1 stored bytes lie outside the data fork"},
        {"runs moved onto each other", first.size(), 1, 0, "invalid block map: runs 0 and 1 share stored bytes"},
    };
    // Each case first sets the valid offsets explicitly (0 and just after zlib(a)) and then moves
    // only run `run`, if an offset is given, so a single fault is tested at a time. For example,
    // data_offset UINT64_MAX - 100 plus offset 200 wraps past zero.
    for (const auto& c : hostile) {
        SCOPED_TRACE(c.what);
        TestPartition bad = moved;
        bad.data_offset = c.data_offset;
        bad.runs[0].offset = 0;
        bad.runs[1].offset = zlib_encode(a).size();
        if (c.offset) bad.runs[c.run].offset = *c.offset;
        auto bad_reader = open_image({before, bad});
        Decoded r = decode_both(bad_reader, 1);
        ASSERT_FALSE(r.sequential);
        EXPECT_EQ(r.sequential.error().message(), c.message);
        expect_same_outcome(r);
    }
}

TEST(PartitionDecoding, failures_agree_and_the_lowest_output_position_wins) {
    // The first run is a long bzip2 stream cut inside its second block, so it fails only after decoding
    // the first; the sixth run fails at once. Both decoders report the first.
    const Bytes big = sample(900 * 1024, 30);
    // 1000 bytes are cut from the end, inside the second bzip2 block, so the first block still
    // decodes.
    Bytes slow_failure = bzip2_encode(big);
    slow_failure.resize(slow_failure.size() - 1000);
    const Bytes fine = sample(kSector, 31);
    // big.size() / 512 = 1800 sectors.
    std::vector<TestRun> runs = {{BlockType::Bzip2, 0, big.size() / kSector, slow_failure}};
    for (std::uint64_t i = 0; i < 32; ++i)
        runs.push_back({BlockType::Zlib, big.size() / kSector + i, 1, zlib_encode(fine)});
    // Index 5 is the fifth one-sector zlib run, replaced by 40 bytes of 0x11 that are not a zlib
    // stream.
    runs[5] = {BlockType::Zlib, runs[5].sector_number, 1, Bytes(40, 0x11)};
    // The ADC run directly follows the 32 zlib runs.
    runs.push_back({BlockType::Adc, big.size() / kSector + 32, 1, Bytes(10, 0x80)});
    auto reader = open_image({{.runs = runs}});
    Decoded d = decode_both(reader);
    ASSERT_FALSE(d.parallel);
    // The bzip2 run fails later than the zlib run but comes first in the output, so its error is
    // the one reported.
    EXPECT_EQ(d.parallel.error().message(), "I/O error: bzip2: stream ends before its end marker");
    expect_same_outcome(d);

    // Without the damaged first run the immediate zlib failure is first; with that gone too, the ADC
    // run at the very end: an ADC run is reported where it stands, in both decoders.
    runs[0] = {BlockType::Bzip2, 0, big.size() / kSector, bzip2_encode(big)};
    reader = open_image({{.runs = runs}});
    d = decode_both(reader);
    ASSERT_FALSE(d.parallel);
    EXPECT_EQ(d.parallel.error().kind, Kind::Io);
    EXPECT_TRUE(d.parallel.error().message().starts_with("I/O error: zlib: ")) << d.parallel.error().message();
    expect_same_outcome(d);

    // The zlib run is restored as well, which leaves only the ADC run.
    runs[5] = {BlockType::Zlib, runs[5].sector_number, 1, zlib_encode(fine)};
    reader = open_image({{.runs = runs}});
    d = decode_both(reader);
    ASSERT_FALSE(d.parallel);
    EXPECT_EQ(d.parallel.error().message(), "unsupported: ADC compression");
    expect_same_outcome(d);
}

// Continues a CRC-32 over `b`, so chaining calls equals one CRC over the joined bytes.
std::uint32_t zlib_crc(std::uint32_t crc, const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(crc, b.data(), static_cast<uInt>(b.size())));
}

TEST(PartitionDecoding, block_map_checksum_is_verified_both_ways) {
    const Bytes a = sample(2 * kSector, 60);
    const Bytes b = sample(3 * kSector, 61);
    // Larger than a task piece of the parallel decoder, so its pieces' CRCs are joined.
    const Bytes big = sample(9u << 20, 62);
    // Layout over 12 sectors: a at 0 to 2, a gap at sector 2, zero fill at 3 to 5, ignore at 5, b
    // at 6 to 9, terminator at 9, then 3 sectors of tail.
    const std::vector<TestRun> small_runs = {{BlockType::Raw, 0, 2, a},
                                             {BlockType::ZeroFill, 3, 2},
                                             {BlockType::Ignore, 5, 1, Bytes(9, 1)},
                                             {BlockType::Zlib, 6, 3, zlib_encode(b)},
                                             {BlockType::Terminator, 9, 0}};
    // The gap at sector 2, the ignore run and the 3 sectors of tail are in no run: the runs' sum leaves
    // them out, the whole partition's counts them as zeros.
    const std::uint32_t small_runs_crc = zlib_crc(zlib_crc(zlib_crc(0, a), Bytes(2 * kSector, 0)), b);
    // Over the whole partition: a, 4 zero sectors (gap, 2 zero-fill sectors, the ignore sector), b
    // and 3 tail sectors.
    const std::uint32_t small_whole_crc =
        zlib_crc(0, concat(concat(concat(a, Bytes(4 * kSector, 0)), b), Bytes(3 * kSector, 0)));
    // 4 zero sectors, 9 MiB raw and 10 MiB of zeros, with no gap or tail, so both sums are the
    // same value.
    const std::vector<TestRun> big_runs = {{BlockType::ZeroFill, 0, 4},
                                           {BlockType::Raw, 4, big.size() / kSector, big},
                                           {BlockType::ZeroFill, 4 + big.size() / kSector, (10u << 20) / kSector}};
    const std::uint32_t big_crc = zlib_crc(zlib_crc(zlib_crc(0, Bytes(4 * kSector, 0)), big), Bytes(10u << 20, 0));
    const struct {
        const char* what;
        std::vector<TestRun> runs;
        std::uint64_t sectors;
        std::uint32_t runs_crc, whole_crc;
    } cases[] = {{"small runs of every kind, a gap and a tail", small_runs, 12, small_runs_crc, small_whole_crc},
                 {"runs larger than a task", big_runs, 4 + (big.size() + (10u << 20)) / kSector, big_crc, big_crc}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A block map holding either sum is accepted.
        for (std::uint32_t stored : {c.runs_crc, c.whole_crc}) {
            auto good = open_image({{.runs = c.runs, .sector_count = c.sectors, .checksum = stored}});
            Decoded d = decode_both(good);
            ASSERT_TRUE(d.sequential) << d.sequential.error().message();
            EXPECT_EQ(d.sequential->size(), c.sectors * kSector);
            expect_same_outcome(d);
        }

        // Bit 4 of the stored sum flipped, which matches neither sum.
        auto bad = open_image({{.runs = c.runs, .sector_count = c.sectors, .checksum = c.runs_crc ^ 0x10}});
        Decoded d = decode_both(bad);
        ASSERT_FALSE(d.sequential);
        EXPECT_EQ(d.sequential.error().kind, Kind::ChecksumMismatch);
        // The value reported is the sum the format defines, over the whole partition.
        EXPECT_EQ(d.sequential.error().message(),
                  fmt::format("checksum mismatch: expected {:#x}, got {:#x}", c.runs_crc ^ 0x10, c.whole_crc));
        expect_same_outcome(d);
    }
}

TEST(PartitionDecoding, streaming_many_windows_keeps_order_and_the_first_failure) {
    // Far more runs than one decoding window holds (two per pool thread), with zero runs between them.
    std::vector<TestRun> runs;
    Bytes expected;
    std::uint64_t sector = 0;
    for (unsigned i = 0; i < 150; ++i) {
        const Bytes data = sample(4 * kSector, 100 + i);
        runs.push_back({BlockType::Zlib, sector, 4, zlib_encode(data)});
        expected = concat(expected, data);
        sector += 4;
        if (i % 7 == 0) {
            runs.push_back({BlockType::ZeroFill, sector, 2});
            expected = concat(expected, Bytes(2 * kSector, 0));
            sector += 2;
        }
    }
    // The stored sum is the CRC of the whole expected output.
    auto good = open_image({{.runs = runs, .checksum = zlib_crc(0, expected)}});
    Decoded d = decode_both(good);
    ASSERT_TRUE(d.sequential) << d.sequential.error().message();
    EXPECT_TRUE(*d.sequential == expected);
    expect_same_outcome(d);

    // A damaged run deep in the table: what came before it is written, in order, then its error.
    const std::size_t bad = 140;
    // The last byte of a zlib stream belongs to its Adler-32 check, hence "incorrect data check".
    runs[bad].stored.back() ^= 0xFF;
    auto damaged = open_image({{.runs = runs, .checksum = zlib_crc(0, expected)}});
    Bytes streamed;
    common::VectorSink sink(streamed);
    auto r = udif::decompress_partition_to(damaged, 0, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: zlib: incorrect data check");
    // Everything before the damaged run, zero runs included, reaches the sink, and nothing after
    // it.
    EXPECT_TRUE(streamed == head(expected, runs[bad].sector_number * kSector));
    expect_same_outcome(decode_both(damaged));
}

TEST(PartitionDecoding, sequential_failure_keeps_what_came_before) {
    const Bytes a = sample(2 * kSector, 40);
    // Runs: a at sectors 0 to 2, zero fill at 2, a gap at sector 3, then the ADC run at sector 4.
    auto reader = open_image({{.runs = {{BlockType::Zlib, 0, 2, zlib_encode(a)},
                                        {BlockType::ZeroFill, 2, 1},
                                        {BlockType::Adc, 4, 1, Bytes(3, 0x80)}}}});
    Bytes streamed;
    common::VectorSink sink(streamed);
    auto r = udif::decompress_partition_to(reader, 0, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Unsupported);
    // The run before, the zero run and the gap up to the ADC run.
    EXPECT_TRUE(streamed == concat(a, Bytes(2 * kSector, 0)));
}

TEST(PartitionDecoding, lookups) {
    const Bytes first = sample(kSector, 50);
    const Bytes second = sample(kSector, 51);
    // Two partitions sharing id "7", with different names and bytes.
    auto reader = open_image({{.name = "one", .runs = {{BlockType::Raw, 0, 1, first}}, .id = "7"},
                              {.name = "two", .runs = {{BlockType::Raw, 0, 1, second}}, .id = "7"}});
    Bytes streamed;
    common::VectorSink sink(streamed);
    // No partition has id 8; the sink stays empty.
    auto missing = udif::decompress_partition_to(reader, 8, sink);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "file not found: partition 8");
    EXPECT_TRUE(streamed.empty());
    // By id the first entry with that id is decoded.
    auto by_id = udif::decompress_partition_parallel(reader, 7);
    ASSERT_TRUE(by_id);
    EXPECT_TRUE(*by_id == first);
    // By entry, the second one is reachable.
    auto second_entry = reader.find_by_name("two");
    ASSERT_TRUE(second_entry);
    auto by_entry = udif::decompress_entry_parallel(reader, **second_entry);
    ASSERT_TRUE(by_entry);
    EXPECT_TRUE(*by_entry == second);
}

TEST(PartitionDecoding, eight_tib_of_zero_runs) {
    // 8 TiB declared as eight 1 TiB zero-fill runs: the sequential decoder streams it at no cost, the
    // in-memory one refuses the allocation instead of overcommitting.
    constexpr std::uint64_t tib_sectors = (1ull << 40) / kSector;
    TestPartition p;
    for (std::uint64_t i = 0; i < 8; ++i) p.runs.push_back({BlockType::ZeroFill, i * tib_sectors, tib_sectors});
    p.runs.push_back({BlockType::Terminator, 8 * tib_sectors, 0});
    auto reader = open_image({p});
    common::CountingSink sink;
    auto count = udif::decompress_partition_to(reader, 0, sink);
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, 8ull << 40);
    EXPECT_EQ(sink.count(), 8ull << 40);
    // fits_in_memory says no, and the parallel decoder then throws bad_alloc rather than returning
    // an error.
    EXPECT_FALSE(common::fits_in_memory(8ull << 40));
    EXPECT_THROW((void)udif::decompress_partition_parallel(reader, 0), std::bad_alloc);

    // Into a file, the zeros are one hole: 8 TiB long, nothing stored.
    auto entry = reader.find_by_id(0);
    ASSERT_TRUE(entry);
    common::UniqueFd fd = new_file();
    auto written = udif::decompress_entry_to_file(reader, **entry, fd.get());
    ASSERT_TRUE(written) << written.error().message();
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 8ull << 40);
    // No blocks are allocated: the whole 8 TiB is one hole.
    EXPECT_EQ(st.st_blocks, 0);
}

TEST(PartitionDecoding, a_tib_long_adc_run_is_refused_without_a_buffer_of_its_size) {
    constexpr std::uint64_t tib_sectors = (1ull << 40) / kSector;
    // One ADC run of 2^31 sectors; it must be refused by every path without allocating its 1 TiB.
    auto reader = open_image({{.runs = {{BlockType::Adc, 0, tib_sectors, Bytes(10, 0x80)}}}});
    common::CountingSink sink;
    auto streamed = udif::decompress_partition_to(reader, 0, sink);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), "unsupported: ADC compression");
    auto into_file = decode_into_file(reader, 0);
    ASSERT_FALSE(into_file);
    EXPECT_EQ(into_file.error().message(), "unsupported: ADC compression");
}

TEST(PartitionDecoding, into_a_file_holes_stay_holes_and_other_descriptors_stream) {
    // A run of data between two long zero stretches: only the data's blocks are stored.
    const Bytes data = sample(64 * kSector, 70);
    // 16 MiB is 32768 sectors of zeros on each side of the data.
    const std::uint64_t gap = (16u << 20) / kSector;
    auto reader = open_image({{.runs = {{BlockType::ZeroFill, 0, gap},
                                        {BlockType::Zlib, gap, 64, zlib_encode(data)},
                                        {BlockType::ZeroFill, gap + 64, gap}}}});
    const Bytes expected = concat(concat(Bytes(gap * kSector, 0), data), Bytes(gap * kSector, 0));
    auto entry = reader.find_by_id(0);
    ASSERT_TRUE(entry);
    common::UniqueFd fd = new_file();
    ASSERT_TRUE(udif::decompress_entry_to_file(reader, **entry, fd.get()));
    EXPECT_TRUE(file_bytes(fd.get()) == expected);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    // Allocated space may exceed the 32 KiB of data by at most 64 KiB of slack; the 32 MiB of
    // zeros take no blocks.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, data.size() + 64 * 1024);

    // A file that already holds bytes is not written in place (its old bytes would show through the
    // holes): the partition is appended by the sequential path.
    common::UniqueFd used = new_file();
    const Bytes before(100, 0x5A);
    // The file now holds 100 bytes and its offset is 100, where the appended partition starts.
    ASSERT_EQ(::write(used.get(), before.data(), before.size()), static_cast<ssize_t>(before.size()));
    ASSERT_TRUE(udif::decompress_entry_to_file(reader, **entry, used.get()));
    EXPECT_TRUE(file_bytes(used.get()) == concat(before, expected));
}

TEST(PartitionDecoding, many_small_runs_come_back_in_output_order) {
    // Runs of very different cost (a 1 MiB xz run first, then 300 one-sector runs) finish in any order;
    // the output is assembled by position.
    const Bytes big = sample(1 << 20, 60);
    // 1 MiB xz is 2048 sectors; the one-sector runs follow it, cycling zlib, raw, LZFSE and bzip2.
    std::vector<TestRun> runs = {{BlockType::Xz, 0, big.size() / kSector, xz_encode(big)}};
    Bytes expected = big;
    for (std::uint64_t i = 0; i < 300; ++i) {
        Bytes s = sample(kSector, 100 + static_cast<unsigned>(i));
        static const BlockType kinds[] = {BlockType::Zlib, BlockType::Raw, BlockType::Lzfse, BlockType::Bzip2};
        BlockType t = kinds[i % 4];
        runs.push_back({t, big.size() / kSector + i, 1, encode(t, s)});
        expected = concat(expected, s);
    }
    auto reader = open_image({{.runs = runs}});
    Decoded d = decode_both(reader);
    ASSERT_TRUE(d.parallel) << d.parallel.error().message();
    EXPECT_TRUE(*d.parallel == expected);
    expect_same_outcome(d);
}

}  // namespace
