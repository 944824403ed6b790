// Hostile payloads under a memory limit: each must fail with its error, in a child process whose
// address space allows only a little more than it already uses, so that trusting any size from the file
// (a 256 MiB xz bomb, 2^62-byte chunks, 4 GiB cpio sizes) would end in a failed allocation or a kill
// instead of the expected message.

#include "pbzx/archive.hpp"
#include "pbzx/cpio.hpp"
#include "test_support.hpp"

namespace {

using namespace pbzx_test;

// Room for the decoder's dictionary (8 MiB at preset 6), thread stacks and the small files themselves.
constexpr std::uint64_t kHeadroom = 96ull << 20;

// Runs `attempt` in the limited child; it returns the error text it got ("" for success).
void expect_failure_under_limit(const std::string& what, const std::function<std::string()>& attempt,
                                const std::string& expected) {
    TempDir tmp;
    const fs::path report = tmp.path() / "message";
    int code = run_limited(kHeadroom, [&] {
        std::string message = attempt();
        write_whole_file(report, bytes_of(message));
        return message == expected ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << what << ": got '" << text_of(read_whole_file(report)) << "', expected '" << expected << "'";
}

std::string open_error(const fs::path& file) {
    auto r = pbzx::Archive::open(file.string());
    return r ? "" : r.error().message();
}

TEST(Hostile, PbzxStreamsFailCleanlyUnderAMemoryLimit) {
    const fs::path dir = fixtures_path("pkg") / "out/hostile";
    REQUIRE_FIXTURE(dir);
    expect_failure_under_limit(
        "xz bomb", [&] { return open_error(dir / "pbzx-xz-bomb.pbzx"); },
        "Invalid chunk at offset 28: Decompressed size mismatch: expected 10, got more than 10");
    expect_failure_under_limit(
        "huge compressed size", [&] { return open_error(dir / "pbzx-huge-chunk.pbzx"); },
        "I/O error: failed to fill whole buffer");
    // The same bomb from memory, the way a package's stored payload is decoded.
    expect_failure_under_limit(
        "xz bomb in memory",
        [&] {
            auto r = pbzx::Archive::from_reader(
                std::make_unique<common::MemorySource>(read_whole_file(dir / "pbzx-xz-bomb.pbzx")));
            return r ? std::string() : r.error().message();
        },
        "Invalid chunk at offset 28: Decompressed size mismatch: expected 10, got more than 10");
}

TEST(Hostile, HugeDeclaredUncompressedSizesCostNoMemory) {
    TempDir tmp;
    // 2^62 cannot be provided at all; 2^36 (64 GiB) is more than the limit allows but would fit an
    // overcommitting system. Output is allocated only as the chunk decodes, so each is found to be a lie.
    for (const std::uint64_t declared : {1ull << 62, 1ull << 36}) {
        write_whole_file(tmp.path() / "s.pbzx", concat({pbzx_header(), pbzx_chunk(declared, xz(bytes_of("tiny")))}));
        expect_failure_under_limit(
            std::to_string(declared), [&] { return open_error(tmp.path() / "s.pbzx"); },
            fmt::format("Invalid chunk at offset 28: Decompressed size mismatch: expected {}, got 4", declared));
    }
    // A damaged first chunk before one declaring 2^50 bytes: the first chunk's error, as the order says.
    Bytes damaged = xz(bytes_of("the first chunk of the payload"));
    damaged[damaged.size() / 2] ^= 0x55;
    write_whole_file(tmp.path() / "s.pbzx",
                     concat({pbzx_header(), pbzx_chunk(30, damaged), pbzx_chunk(1ull << 50, xz(bytes_of("tiny")))}));
    expect_failure_under_limit(
        "damaged chunk before a huge one", [&] { return open_error(tmp.path() / "s.pbzx"); },
        "Decompression error: Failed to decompress chunk at offset 28: lzma data error");
}

TEST(Hostile, EqualSizesAreAStoredChunk) {
    // The fixture's chunk is an xz stream of 68 x "a" that happens to be 68 bytes long: by the format's
    // rule it is stored, so the reader returns the xz bytes themselves. (Our writer stores such a chunk
    // raw; see PbzxWriter.StoresChunksThatXzDoesNotShrink.)
    const fs::path file = fixtures_path("pkg") / "out/hostile/pbzx-equal-size-xz.pbzx";
    REQUIRE_FIXTURE(file);
    auto r = pbzx::Archive::open(file.string());
    ASSERT_TRUE(r);
    Bytes stream = read_whole_file(file);
    EXPECT_EQ(Bytes(r->data().begin(), r->data().end()), Bytes(stream.begin() + 28, stream.end()));
}

TEST(Hostile, CpioSizesFailCleanlyUnderAMemoryLimit) {
    const fs::path dir = fixtures_path("pkg") / "out/hostile";
    REQUIRE_FIXTURE(dir);
    const std::string short_read = "I/O error: failed to fill whole buffer";
    for (const fs::path& file : {dir / "newc-huge-filesize.cpio", dir / "newc-huge-namesize.cpio",
                                 fixtures_path("pkg") / "out/cpio/odc-4g-declared.cpio"}) {
        const Bytes b = read_whole_file(file);
        const std::string name = file.filename().string();
        expect_failure_under_limit(
            name + " list",
            [&] {
                auto r = pbzx::CpioReader(b).list();
                return r ? std::string() : r.error().message();
            },
            short_read);
        expect_failure_under_limit(
            name + " extract_file",
            [&] {
                auto r = pbzx::CpioReader(b).extract_file("a");
                return r ? std::string() : r.error().message();
            },
            short_read);
        TempDir tmp;
        expect_failure_under_limit(
            name + " extract",
            [&] {
                auto r = pbzx::CpioReader(b).extract_path("/", tmp.str("d"));
                return r ? std::string() : r.error().message();
            },
            name == "newc-huge-namesize.cpio"
                ? short_read
                : "I/O error: " + std::string(name == "odc-4g-declared.cpio" ? "./big" : "a") +
                      ": failed to fill whole buffer");
        // Nothing from the entry was written: its data was never there.
        if (fs::exists(tmp.path() / "d")) {
            for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "d"))
                if (e.is_regular_file()) {
                    EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path();
                }
        }
    }
}

}  // namespace
