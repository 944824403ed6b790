// Opening a package inside a filesystem: the XAR header is read and checked before the package is
// copied into memory or a temporary file, so a large file that is no package costs a few blocks.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/byte_source.hpp"
#include "common/endian.hpp"
#include "morv/pipeline.hpp"
#include "morv_testing/support.hpp"

namespace {

using namespace morvtest;

// Counts the bytes read through it.
class CountingSource final : public common::ByteSource {
public:
    explicit CountingSource(Bytes bytes) : inner_(std::move(bytes)) {}
    std::expected<void, common::IoError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        read += out.size();
        return inner_.read_exact_at(offset, out);
    }
    std::uint64_t size() const override { return inner_.size(); }
    std::uint64_t read = 0;

private:
    common::MemorySource inner_;
};

// The HFS+ volume xorriso makes of `folder`.
std::optional<Bytes> hfs_volume_of(const fs::path& folder, const fs::path& work) {
    const fs::path iso = work / "volume.iso";
    if (run_tool({"xorriso", "-as", "mkisofs", "-hfsplus", "-o", iso.string(), folder.string()}) != 0)
        return std::nullopt;
    return cut_apple_hfs_partition(read_whole_file(iso));
}

TEST(OpenPkg, a_file_without_a_xar_header_is_refused_before_it_is_copied) {
    if (!have_tool("xorriso")) GTEST_SKIP() << "xorriso is not installed";
    TempDir tmp;
    const fs::path src = tmp.path() / "src";
    fs::create_directories(src);
    constexpr std::size_t kBig = 8u << 20;
    write_whole_file(src / "big.pkg", Bytes(kBig, 'A'));
    write_whole_file(src / "tiny.pkg", bytes_of("xa"));
    Bytes short_header(64, 0);
    common::put_be32(short_header, 0, 0x78617221);
    common::put_be16(short_header, 4, 20);
    write_whole_file(src / "short-header.pkg", short_header);
    auto volume_bytes = hfs_volume_of(src, tmp.path());
    ASSERT_TRUE(volume_bytes) << "xorriso made no HFS+ partition";

    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"/big.pkg", "XAR error: invalid XAR magic: 0x41414141 (expected 0x78617221)"},
        {"/tiny.pkg", "XAR error: I/O error: failed to fill whole buffer"},
        {"/short-header.pkg", "XAR error: invalid XAR header: header size 20 is smaller than the 28 fixed bytes"},
    };
    for (bool streaming : {false, true}) {
        auto source = std::make_unique<CountingSource>(*volume_bytes);
        CountingSource* counter = source.get();
        auto volume = hfsplus::HfsVolume::open(std::move(source));
        ASSERT_TRUE(volume) << volume.error().message();
        morv::pipeline::FilesystemHandle fs(std::move(*volume));
        for (const auto& c : cases) {
            counter->read = 0;
            auto pkg = streaming ? fs.open_pkg_streaming(c.path) : fs.open_pkg(c.path);
            ASSERT_FALSE(pkg) << c.path;
            EXPECT_EQ(pkg.error().message(), c.message) << c.path;
            // The catalog lookup and one read piece of the file, never the whole 8 MiB.
            EXPECT_LT(counter->read, kBig / 8) << c.path << (streaming ? " streamed" : " in memory");
        }
    }
}

}  // namespace
