// The image writer: what it puts in the data fork, the block maps, the property list and the trailer, read
// back by our reader and decoded run by run with the codec libraries themselves.

#include "udif/writer.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzfse.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/endian.hpp"
#include "encoders.hpp"
#include "udif/checksum.hpp"
#include "udif/plist.hpp"
#include "udif/reader.hpp"

namespace {

namespace fs = std::filesystem;
using udif::BlockRun;
using udif::BlockType;
using udif::DmgCompression;
using Bytes = std::vector<std::uint8_t>;

// Bytes per sector; every length here is padded to it and every sector count is converted back to
// bytes with it.
constexpr std::uint64_t kSector = 512;

// Scratch directory for one test, named after the running test and the process id so that parallel
// processes and separate tests never share files; it is emptied on creation and deleted on
// destruction.
class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                dir_name(::testing::UnitTest::GetInstance()->current_test_info()->name(), ::getpid());
        // Clears anything left under the same name by an earlier run before the test writes into
        // it.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    // Value-parameterized tests have names like "Name/zlib", and the slash would make the name two
    // path components, so it is turned into an underscore.
    static std::string dir_name(std::string test, int pid) {
        for (char& c : test)
            if (c == '/') c = '_';
        return "morv-writer-" + test + "-" + std::to_string(pid);
    }
    fs::path path_;
};

// Whole file as bytes; a file that cannot be opened yields an empty vector rather than an error.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes padded(Bytes data) {
    // Rounds up to a whole number of sectors with zero bytes: 5000 bytes become (5000 + 511) / 512
    // = 10 sectors, or 5120 bytes, while an empty input stays empty.
    data.resize((data.size() + kSector - 1) / kSector * kSector, 0);
    return data;
}

// Text-like bytes (compressible), noise (not), and zeros, so that every run kind appears.
Bytes sample(std::size_t size, unsigned seed) {
    // Seeded generator, so a given seed gives the same bytes on every run and the tests are
    // repeatable.
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const std::size_t kind = rng() % 3;
        // Each span is 1000 to 9999 bytes of one kind, and the last span is cut short so the
        // output has exactly the requested size.
        const std::size_t span = std::min<std::size_t>(size - out.size(), 1000 + rng() % 9000);
        for (std::size_t i = 0; i < span; ++i) {
            if (kind == 0) out.push_back(static_cast<std::uint8_t>("catalog record "[i % 15]));
            else if (kind == 1) out.push_back(static_cast<std::uint8_t>(rng()));
            else out.push_back(0);
        }
    }
    return out;
}

// One run's output, decoded by the codec libraries (not by our reader's decompression).
Bytes decode_run(const BlockRun& run, std::span<const std::uint8_t> stored) {
    // The decoded size always comes from the run's sector count, so a codec that yields more or
    // fewer bytes shows up as a failed expectation rather than a silent mismatch.
    const std::size_t size = run.sector_count * kSector;
    Bytes out(size);
    switch (run.block_type) {
        case BlockType::ZeroFill: break;
        case BlockType::Raw:
            EXPECT_EQ(stored.size(), size);
            // The copy is bounded by the smaller size because a failed EXPECT does not stop the
            // function.
            std::memcpy(out.data(), stored.data(), std::min(size, stored.size()));
            break;
        case BlockType::Zlib: {
            // uncompress takes the buffer capacity in n and overwrites it with the number of bytes
            // it actually produced.
            uLongf n = size;
            EXPECT_EQ(uncompress(out.data(), &n, stored.data(), stored.size()), Z_OK);
            EXPECT_EQ(n, size);
            break;
        }
        case BlockType::Bzip2: {
            unsigned int n = static_cast<unsigned int>(size);
            // The two trailing zeros select the normal-memory decoder and no verbosity; n again
            // goes in as capacity and comes back as the output length.
            EXPECT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n,
                                                 const_cast<char*>(reinterpret_cast<const char*>(stored.data())),
                                                 static_cast<unsigned int>(stored.size()), 0, 0),
                      BZ_OK);
            EXPECT_EQ(n, size);
            break;
        }
        case BlockType::Lzfse: {
            Bytes roomy(size + 1);  // one byte more shows an over-long stream
            // The decoder stops at the capacity, so with one spare byte a stream decoding to more
            // than size returns size + 1 and fails the check.
            EXPECT_EQ(lzfse_decode_buffer(roomy.data(), roomy.size(), stored.data(), stored.size(), nullptr), size);
            std::memcpy(out.data(), roomy.data(), size);
            break;
        }
        // Any other run type, including a terminator reaching here, is a failure, and its sectors
        // stay zero in the result.
        default: ADD_FAILURE() << "unexpected run type " << static_cast<std::uint32_t>(run.block_type);
    }
    return out;
}

// The partition's bytes from the image: every run decoded where its sector number says.
Bytes decode_partition(const Bytes& image, const udif::KolyHeader& k, const udif::PartitionEntry& e) {
    // Starts all zeros, so ZeroFill runs need no copy; each data run lands at its own sector
    // number, which counts from the partition's start rather than the image's.
    Bytes out(e.mish.sector_count * kSector);
    for (const BlockRun& run : e.mish.runs) {
        if (run.block_type == BlockType::Terminator) {
            // The terminator must sit exactly at the partition's end sector, with no sectors left
            // uncovered after the last data run.
            EXPECT_EQ(run.sector_number, e.mish.sector_count);
            continue;
        }
        EXPECT_LE((run.sector_number + run.sector_count) * kSector, out.size());
        EXPECT_LE(k.data_fork_offset + run.compressed_offset + run.compressed_length, k.data_fork_length);
        // A run's compressed offset is relative to the data fork, so the fork's own offset from
        // the trailer is added to find the bytes in the file.
        auto stored = std::span<const std::uint8_t>(image).subspan(k.data_fork_offset + run.compressed_offset,
                                                                   run.compressed_length);
        Bytes piece = decode_run(run, stored);
        std::memcpy(out.data() + run.sector_number * kSector, piece.data(), piece.size());
    }
    return out;
}

udif::DmgReader open_verified(const std::string& path) {
    // The true flag asks the reader to check checksums on open, so any image it accepts has passed
    // them.
    auto r = udif::DmgReader::open_with_options(path, true);
    if (!r) ADD_FAILURE() << r.error().message();
    return std::move(*r);
}

// Supplies the suffix of each parameterized test name and the label in failure messages; "?"
// covers values outside the four enumerators.
const char* codec_name(DmgCompression c) {
    switch (c) {
        case DmgCompression::Raw: return "raw";
        case DmgCompression::Zlib: return "zlib";
        case DmgCompression::Bzip2: return "bzip2";
        case DmgCompression::Lzfse: return "lzfse";
    }
    return "?";
}

// Each TEST_P below runs once for every codec listed in the instantiation.
class EveryCodec : public ::testing::TestWithParam<DmgCompression> {};

INSTANTIATE_TEST_SUITE_P(Writer, EveryCodec,
                         ::testing::Values(DmgCompression::Raw, DmgCompression::Zlib, DmgCompression::Bzip2,
                                           DmgCompression::Lzfse),
                         [](const auto& info) { return std::string(codec_name(info.param)); });

// Sizes straddle the sector and chunk boundaries: empty, one byte, one short of a sector, exactly
// a sector, several sectors, one byte over 1 MiB, 3 MiB of zeros and a tail of 777 bytes past 3
// MiB.
TEST_P(EveryCodec, PartitionsOfAwkwardSizesReadBackPaddedToSectors) {
    TempDir dir;
    const std::vector<Bytes> contents = {
        {},
        sample(1, 1),
        sample(511, 2),
        sample(512, 3),
        sample(5000, 4),
        sample((1 << 20) + 1, 5),
        Bytes(3 << 20, 0),
        sample(3 * (1 << 20) + 777, 6),
    };
    udif::DmgBuilder builder;
    builder.compression = GetParam();
    for (std::size_t i = 0; i < contents.size(); ++i)
        builder.add_partition("disk image (Apple_HFS : " + std::to_string(i) + ")", contents[i]);
    const std::string path = dir.file("image.dmg");
    ASSERT_TRUE(std::move(builder).build(path));

    const Bytes image = read_file(path);
    auto reader = open_verified(path);  // data-fork and master checksums verified
    ASSERT_EQ(reader.entries().size(), contents.size());
    // Partitions are laid out back to back, so each one's first sector is the running sum of the
    // earlier sector counts.
    std::uint64_t next_sector = 0;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(i);
        const udif::PartitionEntry& e = reader.entries()[i];
        const Bytes expected = padded(contents[i]);
        EXPECT_EQ(e.id, static_cast<std::int32_t>(i));
        EXPECT_EQ(e.attributes, 0x50u);
        EXPECT_EQ(e.mish.first_sector, next_sector);
        EXPECT_EQ(e.mish.sector_count * kSector, expected.size());
        // The block-descriptor field is expected to equal the partition's index, the same number
        // as its ID.
        EXPECT_EQ(e.mish.block_descriptors, i);
        // Compressed images declare 2048 + 8 = 2056 buffers, matching the 2048-sector cap on a run
        // checked below; raw images declare none.
        EXPECT_EQ(e.mish.buffers_needed, GetParam() == DmgCompression::Raw ? 0u : 2048u + 8u);
        EXPECT_TRUE(decode_partition(image, reader.trailer(), e) == expected);
        // The per-partition checksum is the CRC32 of the padded bytes, not of the caller's
        // unpadded input.
        EXPECT_EQ(udif::checksum::stored_value(e.mish.checksum), udif::checksum::crc32(expected));
        for (const BlockRun& run : e.mish.runs) EXPECT_LE(run.sector_count, 2048u);
        next_sector += e.mish.sector_count;
        const udif::PartitionInfo info = udif::partition_info(e);
        EXPECT_EQ(info.size, expected.size());
        EXPECT_EQ(info.partition_type, udif::PartitionType::Hfs);
    }
    EXPECT_EQ(reader.trailer().sector_count, next_sector);
    // The 3 MiB of zeros cost nothing in the data fork.
    const auto& zeros = reader.entries()[6].mish.runs;
    // 3 MiB is 6144 sectors, which splits into three runs of the 2048-sector maximum, plus the
    // terminator, giving four runs.
    ASSERT_EQ(zeros.size(), 4u);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(zeros[r].block_type, BlockType::ZeroFill);
}

// Rebuilds the expected data fork and run table independently, chunk by chunk, and compares both
// with what the writer produced.
TEST_P(EveryCodec, DataForkIsTheChunksEncodedOneByOneInOrder) {
    // Many more chunks than the writer encodes at once, with chunks of very different cost, so that a
    // batch finishing out of order would show.
    TempDir dir;
    // 700 full 4 KiB chunks and one 100-byte chunk, which is padded to one sector.
    const Bytes data = sample(700 * 4096 + 100, 9);
    udif::DmgBuilder builder;
    builder.compression = GetParam();
    builder.chunk_size = 4096;
    builder.add_partition("one", data);
    const std::string path = dir.file("image.dmg");
    ASSERT_TRUE(std::move(builder).build(path));

    Bytes fork;
    std::vector<BlockRun> runs;
    std::uint64_t sector = 0;
    for (std::size_t at = 0; at < data.size(); at += 4096) {
        Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4096, data.size())));
        const bool zero = std::all_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b == 0; });
        chunk = padded(std::move(chunk));
        // Brace order is type, an unset zero field, first sector, sector count, compressed offset,
        // compressed length; ZeroFill runs keep offset and length at zero because they store
        // nothing.
        BlockRun run{zero ? BlockType::ZeroFill : udif::block_type_of(GetParam()), 0, sector, chunk.size() / kSector};
        if (!zero) {
            // The builder's level is never set here, so the comparison holds only if the writer's
            // default encodes the same as level 6.
            auto encoded = udif::encoders::encode_chunk(GetParam(), 6, chunk);
            ASSERT_TRUE(encoded);
            // An LZFSE chunk that does not shrink is stored raw; the other codecs store what they give.
            if (GetParam() == DmgCompression::Lzfse && encoded->size() >= chunk.size()) {
                run.block_type = BlockType::Raw;
                *encoded = chunk;
            }
            run.compressed_offset = fork.size();
            run.compressed_length = encoded->size();
            fork.insert(fork.end(), encoded->begin(), encoded->end());
        }
        runs.push_back(run);
        sector += run.sector_count;
    }
    // The run table ends with a terminator at the partition's total sector count, storing nothing.
    runs.push_back(BlockRun{BlockType::Terminator, 0, sector, 0, 0, 0});

    const Bytes image = read_file(path);
    auto reader = open_verified(path);
    ASSERT_EQ(reader.trailer().data_fork_length, fork.size());
    // The data fork must start at file offset zero, so its bytes are the prefix of the image.
    EXPECT_TRUE(std::equal(fork.begin(), fork.end(), image.begin()));
    EXPECT_EQ(reader.entries()[0].mish.runs, runs);
    EXPECT_EQ(udif::checksum::stored_value(reader.trailer().data_checksum), udif::checksum::crc32(fork));
}

// 4096 + 904 = 5000 bytes: one full chunk of 8 sectors, then 904 bytes padded to 1024, which is 2
// sectors, so the terminator sits at sector 10.
TEST(Writer, ChunkOfFourKibPlus904GivesEightAndTwoSectors) {
    TempDir dir;
    udif::DmgBuilder builder;
    builder.chunk_size = 4096;
    builder.add_partition("first", sample(4096 + 904, 11)).add_partition("second", sample(100, 12));
    const std::string path = dir.file("image.dmg");
    ASSERT_TRUE(std::move(builder).build(path));
    auto reader = open_verified(path);
    const auto& first = reader.entries()[0].mish;
    ASSERT_EQ(first.runs.size(), 3u);
    EXPECT_EQ(first.runs[0].sector_number, 0u);
    EXPECT_EQ(first.runs[0].sector_count, 8u);
    EXPECT_EQ(first.runs[1].sector_number, 8u);
    EXPECT_EQ(first.runs[1].sector_count, 2u);
    EXPECT_EQ(first.runs[2], (BlockRun{BlockType::Terminator, 0, 10, 0, 0, 0}));
    EXPECT_EQ(first.sector_count, 10u);
    // The run count includes the terminator.
    EXPECT_EQ(first.run_count, 3u);
    const auto& second = reader.entries()[1].mish;
    // The second partition starts at image sector 10, yet its runs still number from zero.
    EXPECT_EQ(second.first_sector, 10u);
    EXPECT_EQ(second.runs[0].sector_number, 0u);
}

TEST(Writer, SettingsAreCorrectedNotRefused) {
    struct Case {
        std::uint64_t chunk_size;
        std::uint32_t level;
        DmgCompression codec;
        std::uint64_t want_chunk;
        std::uint32_t want_level;
    } cases[] = {
        {0, 6, DmgCompression::Zlib, 4096, 6},
        {512, 12, DmgCompression::Zlib, 4096, 9},
        {4097, 0, DmgCompression::Zlib, 4608, 0},               // rounded up to whole sectors
        {5000, 0, DmgCompression::Bzip2, 5120, 1},              // bzip2 has no level 0
        {(1 << 20) + 1, 9, DmgCompression::Bzip2, 1 << 20, 9},  // capped at 2048 sectors
        {std::uint64_t{1} << 40, 4294967295u, DmgCompression::Lzfse, 1 << 20, 9},
        {0x10000, 3, DmgCompression::Raw, 0x10000, 3},
    };
    for (const auto& c : cases) {
        // Fields in brace order are chunk size, level, a flag left false, and codec.
        udif::WriterSettings s{c.chunk_size, c.level, false, c.codec};
        // Out-of-range settings are adjusted to the nearest usable value instead of rejected:
        // chunk sizes are rounded up to whole sectors, raised to 4096 or capped at 1 MiB, and
        // levels are clamped into the codec's range.
        const auto n = s.normalized();
        EXPECT_EQ(n.chunk_size, c.want_chunk) << c.chunk_size;
        EXPECT_EQ(n.compression_level, c.want_level) << c.level;
    }
}

// 5000 is normalized to 5120, so the first run covers 10 sectors, and the bzip2 level of 0 is
// raised to 1 yet the output still decodes to the input.
TEST(Writer, OddChunkSizeStillReproducesTheInput) {
    TempDir dir;
    const Bytes data = sample(20000, 13);
    udif::DmgBuilder builder;
    builder.chunk_size = 5000;
    builder.compression = DmgCompression::Bzip2;
    builder.compression_level = 0;
    builder.add_partition("odd", data);
    const std::string path = dir.file("image.dmg");
    ASSERT_TRUE(std::move(builder).build(path));
    auto reader = open_verified(path);
    EXPECT_TRUE(decode_partition(read_file(path), reader.trailer(), reader.entries()[0]) == padded(data));
    EXPECT_EQ(reader.entries()[0].mish.runs[0].sector_count, 10u);
}

// Random bytes do not compress, and the test expects zlib runs to stay typed Zlib and stored
// longer than the input at both levels, unlike the LZFSE fallback to raw; it also relies on zlib
// being the default codec.
TEST(Writer, ZlibLevelZeroStoresEvenWhenLarger) {
    TempDir dir;
    const Bytes noise = [] {
        std::mt19937 rng(5);
        Bytes b(8192);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }();
    for (std::uint32_t level : {0u, 9u}) {
        udif::DmgBuilder builder;
        builder.compression_level = level;
        builder.chunk_size = 8192;
        builder.add_partition("noise", noise);
        // Both levels reuse the same file name, so the second build overwrites the first.
        const std::string path = dir.file("noise.dmg");
        ASSERT_TRUE(std::move(builder).build(path));
        auto reader = open_verified(path);
        const BlockRun& run = reader.entries()[0].mish.runs[0];
        EXPECT_EQ(run.block_type, BlockType::Zlib);
        EXPECT_GT(run.compressed_length, noise.size()) << level;
        EXPECT_TRUE(decode_partition(read_file(path), reader.trailer(), reader.entries()[0]) == noise);
    }
}

TEST(Writer, TrailerUsesThePublicLayout) {
    TempDir dir;
    udif::DmgBuilder builder;
    builder.add_partition("a", sample(3000, 14));
    const std::string path = dir.file("image.dmg");
    ASSERT_TRUE(std::move(builder).build(path));
    const Bytes image = read_file(path);
    ASSERT_GE(image.size(), 512u);
    // The trailer is the last 512 bytes of the file, with all numbers big-endian.
    const std::span<const std::uint8_t> t = std::span<const std::uint8_t>(image).last(512);
    auto reader = open_verified(path);
    const auto& k = reader.trailer();
    using common::be32;
    using common::be64;
    EXPECT_EQ(std::memcmp(t.data(), "koly", 4), 0);
    EXPECT_EQ(be32(t, 4), 4u);
    EXPECT_EQ(be32(t, 8), 512u);
    EXPECT_EQ(be32(t, 12), 1u);
    EXPECT_EQ(be32(t, 56), 1u);
    EXPECT_EQ(be32(t, 60), 1u);
    EXPECT_EQ(be32(t, 80), 2u);
    EXPECT_EQ(be32(t, 84), 32u);
    // The property list starts right where the data fork ends, and with the trailer after it the
    // three account for the whole file.
    EXPECT_EQ(be64(t, 216), k.data_fork_length);
    EXPECT_EQ(be64(t, 216) + be64(t, 224) + 512, image.size());
    for (std::size_t at = 232; at < 352; ++at) EXPECT_EQ(t[at], 0) << at;  // no code signature
    EXPECT_EQ(be32(t, 352), 2u);
    EXPECT_EQ(be32(t, 356), 32u);
    // With one partition, the master checksum is the CRC32 of that partition's CRC written as four
    // big-endian bytes.
    const std::uint32_t partition_crc = udif::checksum::stored_value(reader.entries()[0].mish.checksum);
    const std::uint8_t crc_bytes[4] = {static_cast<std::uint8_t>(partition_crc >> 24),
                                       static_cast<std::uint8_t>(partition_crc >> 16),
                                       static_cast<std::uint8_t>(partition_crc >> 8),
                                       static_cast<std::uint8_t>(partition_crc)};
    EXPECT_EQ(be32(t, 360), udif::checksum::crc32(crc_bytes));
    EXPECT_EQ(be32(t, 488), 1u);
    // 3000 bytes pad to 3072, which is 6 sectors, the image's total sector count.
    EXPECT_EQ(be64(t, 492), 6u);
    for (std::size_t at = 500; at < 512; ++at) EXPECT_EQ(t[at], 0) << at;
}

TEST(Writer, NoPartitionsGivesPlistAndTrailerOnly) {
    TempDir dir;
    const std::string path = dir.file("empty.dmg");
    // With no partitions the data fork is empty, so the property list begins at offset zero and no
    // sectors are recorded.
    ASSERT_TRUE(udif::DmgBuilder{}.build(path));
    auto reader = open_verified(path);
    EXPECT_TRUE(reader.entries().empty());
    EXPECT_EQ(reader.trailer().data_fork_length, 0u);
    EXPECT_EQ(reader.trailer().xml_offset, 0u);
    EXPECT_EQ(reader.trailer().sector_count, 0u);
    EXPECT_EQ(reader.trailer().data_checksum_type, 2u);
    EXPECT_FALSE(udif::checksum::has_checksum(2, reader.trailer().data_checksum));  // CRC of nothing is 0
}

TEST(Writer, SkipChecksumsWritesZeroFieldsAndStillReads) {
    TempDir dir;
    udif::DmgBuilder builder;
    // Skipping checksums zeroes the trailer's checksum types and values but keeps the 32-bit size
    // fields, while partition tables keep type 2 with a zero value; verified opening still
    // succeeds.
    builder.skip_checksums = true;
    const Bytes data = sample(70000, 15);
    builder.add_partition("a", data).add_partition("b", Bytes(4096, 0));
    const std::string path = dir.file("image.dmg");
    ASSERT_TRUE(std::move(builder).build(path));
    auto reader = open_verified(path);
    const auto& k = reader.trailer();
    EXPECT_EQ(k.data_checksum_type, 0u);
    EXPECT_EQ(k.master_checksum_type, 0u);
    EXPECT_EQ(k.data_checksum_size, 32u);
    EXPECT_EQ(k.master_checksum_size, 32u);
    EXPECT_EQ(k.data_checksum, udif::ChecksumField{});
    EXPECT_EQ(k.master_checksum, udif::ChecksumField{});
    for (const auto& e : reader.entries()) {
        EXPECT_EQ(e.mish.checksum_type, 2u);
        EXPECT_EQ(e.mish.checksum, udif::ChecksumField{});
    }
    EXPECT_TRUE(decode_partition(read_file(path), k, reader.entries()[0]) == padded(data));
}

TEST(Writer, NamesWithMarkupAndLineBreaksReadBackUnchanged) {
    TempDir dir;
    // Names mixing XML markup characters, edge whitespace, line breaks, non-ASCII text and the
    // empty string must all survive the trip through the property list.
    const std::vector<std::string> names = {
        "disk image (Apple_HFS : 1) & <x> \"q\" 'a'",
        " leading blank",
        "tab\there",
        "line\nfeed",
        "carriage\rreturn\r\n",
        "ünïcödé 💾",
        "",
    };
    udif::DmgBuilder builder;
    for (const auto& n : names) builder.add_partition(n, sample(600, 16));
    const std::string path = dir.file("names.dmg");
    ASSERT_TRUE(std::move(builder).build(path));
    auto reader = open_verified(path);
    ASSERT_EQ(reader.entries().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(reader.entries()[i].name, names[i]);

    // CFName carries the same text as Name.
    const Bytes image = read_file(path);
    const auto& k = reader.trailer();
    auto tree = udif::plist::parse(std::span<const std::uint8_t>(image).subspan(k.xml_offset, k.xml_length));
    ASSERT_TRUE(tree);
    const auto* blkx = tree->find("resource-fork")->find("blkx");
    ASSERT_NE(blkx, nullptr);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& d = blkx->array[i];
        std::vector<std::string> keys;
        for (const auto& [key, value] : d.dictionary) keys.push_back(key);
        // Keys are expected in sorted order, with Name and CFName both present.
        EXPECT_EQ(keys, (std::vector<std::string>{"Attributes", "CFName", "Data", "ID", "Name"}));
        EXPECT_EQ(d.find("CFName")->string, names[i]);
        EXPECT_EQ(d.find("Attributes")->string, "0x0050");
        EXPECT_EQ(d.find("ID")->string, std::to_string(i));
    }
}

TEST(Writer, NamesXmlCannotCarryAreRefused) {
    TempDir dir;
    // Names that XML text cannot carry, each checked both by the predicate and by a fresh writer
    // refusing it with InvalidPlist.
    const std::string bad[] = {
        std::string("nul\0", 4), "bell\x07",   "esc\x1b", "\xef\xbf\xbe", "\xef\xbf\xbf", "\xff", "\xc0\x80",
        "\xed\xa0\x80",          "cut\xe2\x82"};
    for (const auto& name : bad) {
        EXPECT_FALSE(udif::is_storable_name(name)) << name;
        // Each iteration opens a new writer on the same path.
        auto writer = udif::DmgWriter::create(dir.file("bad.dmg"));
        ASSERT_TRUE(writer);
        auto r = writer->add_partition(name, Bytes(10, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, udif::MorvError::Kind::InvalidPlist);
        EXPECT_TRUE(
            r.error().message().starts_with("invalid plist: partition name cannot be stored in a property list: \""))
            << r.error().message();
    }
    // Tab, line breaks, the replacement character, the highest code point and DEL are expected to
    // be accepted.
    for (const char* good : {"tab\t", "\n\r", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf", "\x7f"})
        EXPECT_TRUE(udif::is_storable_name(good)) << good;
}

TEST(Writer, PlistTextIsLaidOutLineByLine) {
    udif::PartitionData p;
    p.name = "a&b";
    p.id = 7;
    // 100 bytes encode to 4 × ceil(100 / 3) = 136 characters, which wrap at 64 per line into 64,
    // 64 and 8.
    const Bytes blkx(100, 0xAB);  // 136 Base64 characters: two full lines and one short one
    // The ampersand in the name must appear escaped as &amp; in both CFName and Name, and every
    // nesting level adds one tab of indentation.
    const std::string text = udif::encoders::plist_text(std::span(&p, 1), std::span(&blkx, 1));
    const std::string b64 = udif::encoders::base64_encode(blkx);
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n\t\t<key>blkx</key>\n\t\t<array>\n"
        "\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
        "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>a&amp;b</string>\n\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n"
        "\t\t\t\t" +
        b64.substr(0, 64) + "\n\t\t\t\t" + b64.substr(64, 64) + "\n\t\t\t\t" + b64.substr(128) +
        "\n"
        "\t\t\t\t</data>\n\t\t\t\t<key>ID</key>\n\t\t\t\t<string>7</string>\n"
        "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>a&amp;b</string>\n\t\t\t</dict>\n"
        "\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
    EXPECT_EQ(text, want);
    EXPECT_EQ(b64.size(), 136u);
}

TEST(Writer, Base64MatchesRfc4648AndOurDecoder) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"},
    };
    for (const auto& [plain, encoded] : vectors) {
        const Bytes b(plain.begin(), plain.end());
        EXPECT_EQ(udif::encoders::base64_encode(b), encoded);
    }
    std::mt19937 rng(3);
    // Lengths from 0 to 294 in steps of 7 cover every remainder mod 3, and so every padding case.
    for (std::size_t n = 0; n < 300; n += 7) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        auto back = udif::plist::base64_decode(udif::encoders::base64_encode(b));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, b);
    }
}

TEST(Writer, FileErrorsAreIoErrors) {
    TempDir dir;
    // A path whose parent directories do not exist, a path with an embedded NUL, and the temporary
    // directory itself, which cannot be opened as a file.
    const std::string paths[] = {dir.file("missing/dir/image.dmg"), std::string("with\0nul", 8), dir.file("")};
    for (const auto& path : paths) {
        auto r = udif::DmgBuilder{}.build(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, udif::MorvError::Kind::Io);
        EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
    }
}

TEST(Writer, TwoBuildsWriteIdenticalFiles) {
    TempDir dir;
    for (DmgCompression c : {DmgCompression::Zlib, DmgCompression::Bzip2, DmgCompression::Lzfse}) {
        udif::DmgBuilder builder;
        builder.compression = c;
        // 3 MiB in 64 KiB chunks gives 48 chunks per build, so the output must not depend on the
        // order in which chunk encodings finish.
        builder.chunk_size = 64 * 1024;
        builder.add_partition("x", sample(3 << 20, 17)).add_partition("y", sample(1234, 18));
        // Each build gets its own copy of the builder, so the same settings and partitions drive
        // both files.
        ASSERT_TRUE(udif::DmgBuilder(builder).build(dir.file("1.dmg")));
        ASSERT_TRUE(udif::DmgBuilder(builder).build(dir.file("2.dmg")));
        EXPECT_TRUE(read_file(dir.file("1.dmg")) == read_file(dir.file("2.dmg"))) << codec_name(c);
    }
}

}  // namespace
