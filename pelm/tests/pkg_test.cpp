// The installer-package view: components, documents and payloads of real packages (compared with
// bsdtar) and of archives laid out in the ways that must not count as components.

#include <gtest/gtest.h>

#include "pelm/pkg.hpp"
#include "test_support.hpp"

namespace {

using namespace xartest;
using pelm::pkg::PkgReader;

// Opens the bytes as a XarArchive and hands it to the package reader, which takes ownership.
PkgReader open_pkg(const Bytes& bytes) { return PkgReader(open_archive(bytes)); }

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// components lists the expected component names in table-of-contents order; product says whether a
// Distribution document is expected at the root.
struct PackageCase {
    const char* file;
    std::vector<std::string> components;
    bool product;
};

void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.file; }

class PackageTest : public ::testing::TestWithParam<PackageCase> {};

TEST_P(PackageTest, documents_and_payloads_match_bsdtar) {
    auto dir = fixtures_dir("pkg");
    if (!dir) GTEST_SKIP() << "../shared/fixtures/pkg is not present";
    if (!have_tool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    const fs::path path = *dir / GetParam().file;
    PkgReader pkg = open_pkg(read_whole_file(path));
    EXPECT_EQ(pkg.components(), GetParam().components);
    EXPECT_EQ(pkg.is_product_package(), GetParam().product);

    // EXPECT rather than ASSERT, so a failing bsdtar run is recorded and the comparison goes on
    // with an empty string.
    const auto bsdtar_bytes = [&](const std::string& member) {
        std::string out;
        EXPECT_EQ(run_tool({"bsdtar", "-xOf", path.string(), member}, &out), 0) << member;
        return out;
    };
    // The outer result carries a read error, the inner optional whether the document exists; only
    // a product package is expected to have one.
    auto distribution = pkg.distribution();
    ASSERT_TRUE(distribution) << distribution.error().message();
    if (GetParam().product) {
        ASSERT_TRUE(*distribution);
        EXPECT_EQ(**distribution, bsdtar_bytes("Distribution"));
    } else {
        EXPECT_FALSE(*distribution);
    }
    for (const std::string& c : GetParam().components) {
        // A flat package's component is the empty name, its members sit at the root, so the member
        // is "PackageInfo" rather than "/PackageInfo".
        const std::string prefix = c.empty() ? "" : c + "/";
        auto info = pkg.package_info(c);
        ASSERT_TRUE(info && *info) << c;
        EXPECT_EQ(**info, bsdtar_bytes(prefix + "PackageInfo"));
        auto payload = pkg.payload(c);
        ASSERT_TRUE(payload) << payload.error().message();
        EXPECT_EQ(as_text(*payload), bsdtar_bytes(prefix + "Payload"));
        // A second call must give the same bytes, so reading the payload does not use it up.
        auto again = pkg.payload(c);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *payload);
    }
    // A product package has no PackageInfo at its root.
    if (GetParam().product) {
        // A missing PackageInfo is a success holding no value, not an error.
        auto root_info = pkg.package_info("");
        ASSERT_TRUE(root_info);
        EXPECT_FALSE(*root_info);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PackageTest,
    // Components come in table-of-contents order: goxar-payload.xar lists libmumbleoverlay.pkg first
    // (bsdtar shows it second).
    ::testing::Values(PackageCase{"out/pkg/product.pkg", {"A.pkg", "B.pkg"}, true},
                      PackageCase{"out/pkg/product-bsdtar-gzip.pkg", {"A.pkg", "B.pkg"}, true},
                      PackageCase{"out/pkg/flat.pkg", {""}, false},
                      PackageCase{"out/pkg/flat-bsdtar-none.pkg", {""}, false},
                      PackageCase{"goxar-payload.xar", {"libmumbleoverlay.pkg", "mumbleoverlay.pkg"}, true}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character is
        // replaced.
        std::string n = info.param.file;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(Pkg, only_top_level_directories_ending_in_dot_pkg_are_components) {
    XarBuilder b;
    // Only A.pkg, ".pkg" and B.pkg qualify: X.pkg is a file, Upper.PKG differs in case, Inner.pkg
    // is nested, and "pkg" lacks the dot; ".pkg" counts because its name ends in ".pkg".
    const std::string files = dir_element("A.pkg", b.file("Payload", "pa")) + b.file("X.pkg", "file, not a dir") +
                              dir_element("Upper.PKG") + dir_element("outer", dir_element("Inner.pkg")) +
                              dir_element(".pkg") + dir_element("pkg") + dir_element("B.pkg");
    PkgReader pkg = open_pkg(b.build(files));
    EXPECT_EQ(pkg.components(), (std::vector<std::string>{"A.pkg", ".pkg", "B.pkg"}));
    // Components alone do not make a product package; there is no Distribution here.
    EXPECT_FALSE(pkg.is_product_package());
    auto payload = pkg.payload("A.pkg");
    ASSERT_TRUE(payload);
    EXPECT_EQ(as_text(*payload), "pa");
    // The component name is joined to "/Payload" as given, so a trailing slash yields
    // "A.pkg//Payload" and no match.
    auto trailing = pkg.payload("A.pkg/");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(), "file not found: A.pkg//Payload");
    // B.pkg is an empty directory: its payload is a FileNotFound error while its PackageInfo is
    // merely absent.
    auto missing = pkg.payload("B.pkg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, pelm::XarError::Kind::FileNotFound);
    EXPECT_EQ(missing.error().message(), "file not found: B.pkg/Payload");
    auto info = pkg.package_info("B.pkg");
    ASSERT_TRUE(info);
    EXPECT_FALSE(*info);
}

// The payload as a byte source: read whole, the same bytes as payload() gives, however the package is
// held; a stored payload is a window (decoded in place when the package is in memory, read from the
// file otherwise), an encoded one is decoded into memory.
TEST(Pkg, payload_source_reads_the_payload_where_it_lies) {
    XarBuilder b;
    const std::string files =
        dir_element("A.pkg", b.file("Payload", "stored payload bytes")) +
        dir_element("Z.pkg", b.file("Payload", zlib_compress("zlib payload"), "application/zlib", 12));
    const Bytes archive_bytes = b.build(files);
    TempDir tmp;
    write_whole_file(tmp.path() / "p.pkg", archive_bytes);

    for (bool in_file : {false, true}) {
        SCOPED_TRACE(in_file ? "file" : "memory");
        std::unique_ptr<common::ByteSource> source;
        if (in_file) {
            auto file = common::FileSource::open(tmp.str("p.pkg"));
            ASSERT_TRUE(file);
            source = std::move(*file);
        } else {
            source = std::make_unique<common::MemorySource>(archive_bytes);
        }
        auto archive = pelm::XarArchive::open(std::move(source));
        ASSERT_TRUE(archive);
        // Held in an optional so the reader can be destroyed partway through the loop while the
        // payload source lives on.
        std::optional<PkgReader> pkg(std::in_place, std::move(*archive));
        // Z.pkg must come first: reading A.pkg resets pkg, and a later pass through this loop
        // would use the empty optional.
        for (const char* component : {"Z.pkg", "A.pkg"}) {
            auto expected = pkg->payload(component);
            ASSERT_TRUE(expected);
            auto got = pkg->payload_source(component);
            ASSERT_TRUE(got) << got.error().message();
            const bool stored = std::string_view(component) == "A.pkg";
            // held_bytes is absent only for a stored payload read from a file; from memory the
            // window is the held bytes, and an encoded payload is decoded into memory either way.
            EXPECT_EQ((*got)->held_bytes().has_value(), !in_file || !stored) << component;
            // The window keeps the package's source open after the package reader is gone.
            if (stored) pkg.reset();
            Bytes read((*got)->size());
            ASSERT_TRUE((*got)->read_exact_at(0, read));
            EXPECT_EQ(read, *expected) << component;
        }
    }

    // A fresh reader over the same bytes: payload_source reports a missing component with the same
    // text as payload.
    PkgReader missing = open_pkg(archive_bytes);
    auto none = missing.payload_source("B.pkg");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "file not found: B.pkg/Payload");
}

TEST(Pkg, payload_source_beyond_the_heap_is_a_short_read) {
    // Both ranges lie outside the 10-byte heap, the first by running past its end, the second by
    // an offset whose addition would wrap past 2^64.
    for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{0, 1000}, {UINT64_MAX, 1}}) {
        XarLayout layout;
        layout.heap = "0123456789";
        layout.toc = toc_document(file_element("Payload", "file", offset, length, length));
        PkgReader pkg = open_pkg(make_xar(layout));
        // The empty component looks for "Payload" at the root; payload and payload_source must
        // fail with the same message.
        auto read = pkg.payload("");
        auto window = pkg.payload_source("");
        ASSERT_FALSE(read);
        ASSERT_FALSE(window);
        EXPECT_EQ(window.error().message(), read.error().message());
        EXPECT_EQ(window.error().message(), "I/O error: failed to fill whole buffer");
    }
}

TEST(Pkg, flat_package_and_archive_with_neither) {
    XarBuilder b;
    const std::string flat = b.packed("PackageInfo", "<pkg-info/>", "application/x-gzip");
    PkgReader pkg = open_pkg(b.build(flat));
    // A PackageInfo at the root makes the empty name the single component, even though no Payload
    // exists.
    EXPECT_EQ(pkg.components(), (std::vector<std::string>{""}));
    auto info = pkg.package_info("");
    ASSERT_TRUE(info && *info);
    EXPECT_EQ(**info, "<pkg-info/>");
    auto payload = pkg.payload("");
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message(), "file not found: Payload");

    XarBuilder c;
    // An archive with neither a PackageInfo nor a component directory has no components, yet
    // payload("") still looks for "Payload".
    PkgReader other = open_pkg(c.build(c.file("README", "hello")));
    EXPECT_TRUE(other.components().empty());
    auto none = other.payload("");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "file not found: Payload");
}

TEST(Pkg, distribution_is_decoded_and_made_valid_text) {
    XarBuilder b;
    const std::string files = b.file("Distribution", "caf\xC3\xA9 \xFF\xFE end") + dir_element("A.pkg");
    PkgReader pkg = open_pkg(b.build(files));
    EXPECT_TRUE(pkg.is_product_package());
    auto d = pkg.distribution();
    ASSERT_TRUE(d && *d);
    // The valid UTF-8 "é" is kept, while the invalid bytes FF and FE each become U+FFFD (EF BF
    // BD).
    EXPECT_EQ(**d, "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");

    XarBuilder g;
    PkgReader gz =
        open_pkg(g.build(g.file("Distribution", gzip_compress("<installer-gui-script/>"), "application/x-gzip", 23)));
    auto gd = gz.distribution();
    ASSERT_TRUE(gd && *gd);
    EXPECT_EQ(**gd, "<installer-gui-script/>");

    // 64 MiB of zeros declared as a 10-byte document: refused after 11 decoded bytes, not held whole.
    XarBuilder z;
    PkgReader bomb =
        open_pkg(z.build(z.file("Distribution", zlib_compress(std::string(64u << 20, '\0')), "application/zlib", 10)));
    auto bd = bomb.distribution();
    ASSERT_FALSE(bd);
    EXPECT_EQ(bd.error().message(),
              "decompression failed: zlib: decodes to more than its declared size of 10 bytes: Distribution");

    XarBuilder u;
    // No size is given, so the builder chooses the declared size; the refusal comes from the
    // encoding label alone.
    PkgReader odd = open_pkg(u.build(u.file("Distribution", "x", "application/x-lzma")));
    auto ud = odd.distribution();
    ASSERT_FALSE(ud);
    EXPECT_EQ(ud.error().message(), "unsupported encoding: application/x-lzma");
}

}  // namespace
