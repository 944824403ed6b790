// The hostile archives of the fixtures (sizes, offsets and names taken straight from the file), each
// opened, read and extracted in a child process whose address space is capped: every one must end in a
// named error or a contained result, never in a crash, an allocation sized by the file, or a write
// outside the destination.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pelm/extract.hpp"
#include "test_support.hpp"

namespace {

using namespace xartest;

// Far below what any declared length in these files would need, far above what reading them needs.
constexpr rlim_t kAddressSpaceLimit = 512ull << 20;

// What happens to one archive: opening, reading each entry, extracting everything; and what landed
// where, relative to the temporary folder holding the destination "out".
std::string outcome(const fs::path& archive, const fs::path& scratch) {
    auto a = try_open(read_whole_file(archive));
    if (!a) return "open: " + a.error().message();
    std::string out;
    for (const auto& f : a->files()) {
        auto data = a->read_file(f);
        out += fmt::format("read '{}': {}\n", f.path,
                           data ? fmt::format("{} bytes", data->size()) : data.error().message());
    }
    auto stats = pelm::extract::extract_inner(*a, "/", (scratch / "out").string());
    out += stats ? fmt::format("extract: files={} dirs={}\n", stats->files, stats->dirs)
                 : "extract: " + stats.error().message() + "\n";
    for (auto it = fs::recursive_directory_iterator(scratch); it != fs::recursive_directory_iterator(); ++it)
        out += "on disk: " + it->path().lexically_relative(scratch).string() + "\n";
    return out;
}

// Runs `outcome` in a child under the address-space limit and returns its text, or how the child died.
std::string contained_outcome(const fs::path& archive, const fs::path& scratch) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
#ifndef MORV_SANITIZED  // AddressSanitizer reserves terabytes of shadow memory up front
        rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        std::string text;
        try {
            text = outcome(archive, scratch);
        } catch (const std::exception& e) {
            text = std::string("exception: ") + e.what();
        }
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(pipefd[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child died (status {:#x})", status);
    return text;
}

struct HostileCase {
    const char* file;
    const char* expected;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.file; }

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, ends_in_a_named_error_or_a_contained_result) {
    auto dir = fixtures_dir("pkg");
    if (!dir) GTEST_SKIP() << "../shared/fixtures/pkg is not present";
    TempDir scratch;
    EXPECT_EQ(contained_outcome(*dir / "out" / "hostile" / GetParam().file, scratch.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileTest,
    ::testing::Values(
        // heap_start + offset is 2^64: no wrap to the header's "xar!".
        HostileCase{"xar-offset-wrap.xar",
                    "read 'wrap': I/O error: failed to fill whole buffer\n"
                    "extract: I/O error: wrap: failed to fill whole buffer\n"
                    "on disk: out\n"},
        // length 2^62, size 2^63, declared inflated TOC 2^62.
        HostileCase{"xar-huge-length.xar",
                    "read 'big': I/O error: failed to fill whole buffer\n"
                    "extract: I/O error: big: failed to fill whole buffer\n"
                    "on disk: out\n"},
        HostileCase{"xar-toc-length-huge.xar", "open: I/O error: failed to fill whole buffer"},
        // 65 KB of deflate inflating to 64 MiB, declared as 100 bytes.
        HostileCase{"xar-toc-bomb.xar",
                    "open: decompression failed: TOC zlib: document inflates past its declared length of 100 bytes"},
        HostileCase{"xar-zlib-truncated.xar",
                    "read 't': decompression failed: gzip: stream ends before its end marker\n"
                    "extract: decompression failed: t: gzip: stream ends before its end marker\n"
                    "on disk: out\n"},
        HostileCase{"xar-name-dotdot.xar",
                    "read '..': 1 bytes\nextract: invalid path: path traversal detected: ..\non disk: out\n"},
        HostileCase{"xar-name-traversal.xar",
                    "read 'a/../../escaped': 1 bytes\n"
                    "extract: invalid path: path traversal detected: a/../../escaped\non disk: out\n"},
        // The leading "/" is dropped: the file lands inside the destination.
        HostileCase{"xar-name-absolute.xar",
                    "read '/abs/file': 1 bytes\nextract: files=1 dirs=0\n"
                    "on disk: out\non disk: out/abs\non disk: out/abs/file\n"},
        // "&#0;" is no XML character and no host name can hold it: the archive is refused when opened.
        HostileCase{"xar-name-nul.xar", "open: invalid table of contents: entry name \"nul&#0;byte\" holds U+0000"}),
    [](const auto& info) {
        std::string n = info.param.file;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
