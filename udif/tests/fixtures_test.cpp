// The macOS-made images of the fixtures: every partition decodes and matches the CRC-32 its block map
// stores, in both decoders; and no single damaged byte of a data fork makes either decoder return other
// bytes than the original ones without an error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_source.hpp"
#include "common/sink.hpp"
#include "morv_testing/support.hpp"
#include "udif/checksum.hpp"
#include "udif/decompress.hpp"
#include "udif/reader.hpp"

namespace {

using morvtest::Bytes;
using Kind = udif::MorvError::Kind;

// A whole file in memory whose bytes the test may change between reads.
class MutableSource final : public common::ByteSource {
public:
    explicit MutableSource(std::shared_ptr<Bytes> bytes) : bytes_(std::move(bytes)) {}
    std::expected<void, common::IoError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset > bytes_->size() || out.size() > bytes_->size() - offset)
            return std::unexpected(common::short_read());
        if (!out.empty()) std::memcpy(out.data(), bytes_->data() + offset, out.size());
        return {};
    }
    std::uint64_t size() const override { return bytes_->size(); }

private:
    std::shared_ptr<Bytes> bytes_;
};

Bytes read_all(const morvtest::fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path.string());
    Bytes out;
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

struct Image {
    std::shared_ptr<Bytes> bytes;
    udif::DmgReader reader;
};

Image open_fixture(const std::string& name) {
    auto bytes = std::make_shared<Bytes>(read_all(morvtest::fixtures_path("dmg") / name));
    auto reader = udif::DmgReader::with_options(std::make_unique<MutableSource>(bytes), true);
    if (!reader) throw std::runtime_error(name + " does not open: " + reader.error().message());
    return {bytes, std::move(*reader)};
}

udif::Result<Bytes> sequential(udif::DmgReader& reader, const udif::PartitionEntry& entry) {
    Bytes out;
    common::VectorSink sink(out);
    auto r = udif::decompress_entry_to(reader, entry, sink);
    if (!r) return std::unexpected(r.error());
    return out;
}

bool writes_data(const udif::PartitionEntry& entry) {
    for (const udif::BlockRun& run : entry.mish.runs)
        if (run.compressed_length != 0 && run.block_type != udif::BlockType::Ignore) return true;
    return false;
}

class MacosImage : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!morvtest::fixtures_dir("dmg")) GTEST_SKIP() << "fixtures not found";
    }
};

TEST_P(MacosImage, every_partition_matches_its_block_map_checksum) {
    Image image = open_fixture(GetParam());
    ASSERT_EQ(image.reader.entries().size(), 8u);
    for (const udif::PartitionEntry& entry : image.reader.entries()) {
        SCOPED_TRACE(entry.name);
        auto plan = udif::plan_partition(image.reader, entry);
        ASSERT_TRUE(plan) << plan.error().message();
        // hdiutil stores a CRC for every partition with data; the free ones hold only ignore runs, which
        // the CRC leaves out, so theirs is the CRC of nothing (0), which reads as absent.
        ASSERT_EQ(plan->checksum.has_value(), writes_data(entry));
        auto seq = sequential(image.reader, entry);
        auto par = udif::decompress_entry_parallel(image.reader, entry);
        ASSERT_TRUE(seq) << seq.error().message();
        ASSERT_TRUE(par) << par.error().message();
        EXPECT_EQ(*seq, *par);
        EXPECT_EQ(seq->size(), plan->size);
        if (plan->checksum) {
            // The same figure from the bytes themselves, leaving out the ignore runs.
            std::uint32_t crc = 0;
            for (const udif::BlockRun& run : entry.mish.runs) {
                if (run.block_type == udif::BlockType::Ignore || run.block_type == udif::BlockType::Terminator ||
                    run.block_type == udif::BlockType::Comment)
                    continue;
                crc = udif::checksum::crc32_update(crc, std::span(*seq).subspan(run.sector_number * 512,
                                                                                run.sector_count * 512));
            }
            EXPECT_EQ(crc, *plan->checksum);
        }
    }
}

// Every byte of the data fork, inverted in turn (xor 0xFF): each partition that reads the byte
// either decodes to its original bytes or fails, in both decoders.
TEST_P(MacosImage, a_damaged_byte_is_never_returned_as_good_data) {
    Image image = open_fixture(GetParam());
    const udif::KolyHeader& trailer = image.reader.trailer();
    const auto& entries = image.reader.entries();
    std::vector<Bytes> original;
    for (const auto& e : entries) {
        auto seq = sequential(image.reader, e);
        ASSERT_TRUE(seq) << e.name << ": " << seq.error().message();
        original.push_back(std::move(*seq));
    }
    std::size_t equal = 0, raised = 0, unread = 0;
    // Under the sanitizers (several times slower) every seventh byte is enough to run each code path.
    const std::uint64_t stride = std::getenv("MORV_SANITIZED") ? 7 : 1;
    for (std::uint64_t i = 0; i < trailer.data_fork_length; i += stride) {
        const std::uint64_t at = trailer.data_fork_offset + i;
        (*image.bytes)[at] ^= 0xFF;
        bool read = false;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            bool covers = false;
            for (const udif::BlockRun& run : entries[k].mish.runs)
                covers |= i >= run.compressed_offset && i - run.compressed_offset < run.compressed_length;
            if (!covers) continue;
            read = true;
            auto seq = sequential(image.reader, entries[k]);
            auto par = udif::decompress_entry_parallel(image.reader, entries[k]);
            ASSERT_EQ(seq.has_value(), par.has_value()) << "byte " << i;
            if (seq) {
                ASSERT_EQ(*seq, original[k]) << "byte " << i << " of the data fork gave other bytes";
                ASSERT_EQ(*par, original[k]) << "byte " << i;
                ++equal;
            } else {
                ASSERT_EQ(seq.error().message(), par.error().message()) << "byte " << i;
                ++raised;
            }
        }
        if (!read) ++unread;
        (*image.bytes)[at] ^= 0xFF;
    }
    std::cout << GetParam() << ": " << (trailer.data_fork_length + stride - 1) / stride << " bytes flipped: " << equal
              << " decoded to the original, " << raised << " raised, " << unread << " outside every run\n";
    EXPECT_GT(raised, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MacosImage,
                         ::testing::Values("hfsplus_zlib.dmg", "hfsplus_bzip2.dmg", "hfsplus_lzfse.dmg",
                                           "hfsplus_lzma.dmg"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(8, name.size() - 12);
                         });

TEST(MacosAdcImage, opens_and_refuses_its_adc_runs_by_name) {
    if (!morvtest::fixtures_dir("dmg")) GTEST_SKIP() << "fixtures not found";
    Image image = open_fixture("hfsplus_adc.dmg");
    for (const udif::PartitionEntry& entry : image.reader.entries()) {
        auto plan = udif::plan_partition(image.reader, entry);
        ASSERT_TRUE(plan) << entry.name << ": " << plan.error().message();
        auto seq = sequential(image.reader, entry);
        if (writes_data(entry)) {
            ASSERT_FALSE(seq);
            EXPECT_EQ(seq.error().kind, Kind::Unsupported);
        } else {
            EXPECT_TRUE(seq) << entry.name;
        }
    }
}

}  // namespace
