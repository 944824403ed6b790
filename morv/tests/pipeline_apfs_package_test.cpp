// An APFS container in a partition named plain "disk image", as recent macOS writes it: no name announces
// the filesystem, so the pipeline finds it by its content, and the one-call jobs reach the package inside.

#include <gtest/gtest.h>

#include <algorithm>

#include "image_builder.hpp"
#include "morv/pipeline.hpp"
#include "morv_testing/support.hpp"
#include "pbzx/archive.hpp"
#include "udif/writer.hpp"

namespace {

using namespace apfstest;
using morvtest::fixtures_path;
using morvtest::read_whole_file;
using morvtest::TempDir;

constexpr std::uint64_t kPackages = 16, kPkg = 17;

// /Packages/Install.pkg holding `pkg`, in blocks from kFirstDataBlock on.
Bytes container_with(const Bytes& pkg) {
    const std::uint64_t blocks = (pkg.size() + kBlockSize - 1) / kBlockSize;
    Image image = build_container({.records = {
                                       inode_record(2, kDir, 0),
                                       drec_record(2, "Packages", kPackages, kDtDir),
                                       inode_record(kPackages, kDir, 0),
                                       drec_record(kPackages, "Install.pkg", kPkg, kDtReg),
                                       inode_record(kPkg, kFile, pkg.size()),
                                       extent_record(kPkg, 0, blocks * kBlockSize, kFirstDataBlock),
                                   }});
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::size_t from = static_cast<std::size_t>(b * kBlockSize);
        const std::size_t n = std::min<std::size_t>(kBlockSize, pkg.size() - from);
        std::copy_n(pkg.begin() + static_cast<std::ptrdiff_t>(from), n, image.block(kFirstDataBlock + b).begin());
    }
    write_nxsb(image, 0, {});  // block count now covers the data
    return std::move(image.bytes);
}

// The image of recent macOS holding a flat package.
class ModernImage : public ::testing::Test {
protected:
    void SetUp() override {
        const auto pkg_path = fixtures_path("pkg") / "out/pkg/flat.pkg";
        REQUIRE_FIXTURE(pkg_path);
        pkg = read_whole_file(pkg_path);
        udif::DmgBuilder builder;
        builder.add_partition("Protective Master Boot Record (MBR : 0)", Bytes(512));
        builder.add_partition("GPT Header (Primary GPT Header : 1)", Bytes(512));
        builder.add_partition("disk image", container_with(pkg));
        ASSERT_TRUE(std::move(builder).build(dmg));
    }
    Bytes pkg;
    TempDir tmp;
    const std::string dmg = tmp.str("modern.dmg");
};

TEST_F(ModernImage, TheApfsContainerIsFoundByContentAndItsPackageOpens) {
    for (bool in_memory : {false, true}) {
        auto pipeline = morv::pipeline::DmgPipeline::open(dmg);
        ASSERT_TRUE(pipeline) << pipeline.error().message();
        auto fs = pipeline->open_filesystem_with_mode(in_memory);
        ASSERT_TRUE(fs) << fs.error().message();
        EXPECT_EQ(fs->fs_type(), morv::FsType::Apfs);
        auto bytes = fs->read_file("/Packages/Install.pkg");
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(*bytes, pkg);
        // The HFS+ half finds nothing of its kind; the APFS half finds the container.
        EXPECT_EQ(pipeline->open_hfs_with_mode(in_memory).error().message(),
                  "DMG error: file not found: no HFS+/HFSX partition found");
        EXPECT_TRUE(pipeline->open_apfs_with_mode(in_memory));
    }

    auto found = morv::pipeline::find_packages(dmg);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->fs_type, morv::FsType::Apfs);
    EXPECT_EQ(found->paths, std::vector<std::string>{"/Packages/Install.pkg"});

    auto payload = morv::pipeline::extract_pkg_payload(dmg, "/Packages/Install.pkg", "");
    ASSERT_TRUE(payload) << payload.error().message();
    // The same payload as the package file decoded on its own.
    auto direct = pelm::XarArchive::open(std::make_unique<common::MemorySource>(pkg));
    ASSERT_TRUE(direct);
    auto stored = pelm::pkg::PkgReader(std::move(*direct)).payload("");
    ASSERT_TRUE(stored);
    auto expected = pbzx::Archive::from_reader(std::make_unique<common::MemorySource>(std::move(*stored)));
    ASSERT_TRUE(expected);
    EXPECT_TRUE(std::ranges::equal(payload->data(), expected->data()));
    auto listed = payload->list();
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->empty());
}

// Extraction bounds data written again by the size of what the caller handed over: a package and its
// payload reached through an image inherit the image file's size, never a size decoded on the way
// (a partition, a package copied out, a decompressed payload).
TEST_F(ModernImage, PackagesAndPayloadsReachedThroughTheImageAreMeasuredByTheImageFile) {
    const std::uint64_t image_size = std::filesystem::file_size(dmg);

    for (bool in_memory : {false, true}) {
        auto pipeline = morv::pipeline::DmgPipeline::open(dmg);
        ASSERT_TRUE(pipeline) << pipeline.error().message();
        auto fs = pipeline->open_filesystem_with_mode(in_memory);
        ASSERT_TRUE(fs) << fs.error().message();
        for (bool streaming : {false, true}) {
            SCOPED_TRACE(std::string(in_memory ? "in memory" : "temporary file") + (streaming ? ", streamed" : ""));
            auto package =
                streaming ? fs->open_pkg_streaming("/Packages/Install.pkg") : fs->open_pkg("/Packages/Install.pkg");
            ASSERT_TRUE(package) << package.error().message();
            EXPECT_EQ(package->archive().input_size(), image_size);
            auto payload = morv::pipeline::decode_payload(*package, "");
            ASSERT_TRUE(payload) << payload.error().message();
            EXPECT_EQ(payload->input_size(), image_size);
        }
    }
    auto payload = morv::pipeline::extract_pkg_payload(dmg, "/Packages/Install.pkg", "");
    ASSERT_TRUE(payload) << payload.error().message();
    EXPECT_EQ(payload->input_size(), image_size);

    // Handed over on its own, the package is the measure, and raw cpio bytes are their own.
    auto direct = pelm::XarArchive::open(std::make_unique<common::MemorySource>(pkg));
    ASSERT_TRUE(direct);
    pelm::pkg::PkgReader package(std::move(*direct));
    auto own = morv::pipeline::decode_payload(package, "");
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(own->input_size(), pkg.size());
    EXPECT_EQ(pbzx::Archive::from_cpio(own->data()).input_size(), own->decompressed_size());
}

}  // namespace
