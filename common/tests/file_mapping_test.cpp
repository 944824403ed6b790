// FileSource copies small node reads out of a mapping of the file. These tests hold them to what pread
// gives, also when the file changes size under an open source, which raises SIGBUS in a plain mapping.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/byte_source.hpp"
#include "common/file_util.hpp"

namespace {

constexpr std::size_t kPage = 4096;

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// A source over a temporary file holding `bytes`, and a second descriptor of the file to change it by.
struct OpenFile {
    std::unique_ptr<common::FileSource> source;
    common::UniqueFd writer;
};

OpenFile open_file(const std::vector<std::uint8_t>& bytes) {
    OpenFile out;
    auto fd = common::anonymous_temp_file();
    if (!fd) return out;
    if (::write(fd->get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return out;
    out.writer = common::UniqueFd(::dup(fd->get()));
    auto source = common::FileSource::adopt(fd->release());
    if (source) out.source = std::move(*source);
    return out;
}

std::expected<std::vector<std::uint8_t>, common::IoError> read_node(common::FileSource& source,
                                                                    std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> out(length, 0xEE);
    if (auto r = source.read_node_at(offset, out); !r) return std::unexpected(r.error());
    return out;
}

TEST(FileSource, MappedAndReadRangesGiveTheFilesBytes) {
    const std::size_t size = 40 * kPage + 123;
    const auto bytes = pattern(size);
    OpenFile file = open_file(bytes);
    ASSERT_TRUE(file.source);
    const std::size_t limit = common::FileSource::kMappedReadLimit;
    struct Case {
        std::uint64_t offset;
        std::size_t length;
    };
    // Small reads (from the mapping) and large ones (pread), across pages and up to the last byte.
    for (const Case c : {Case{0, 14}, Case{kPage - 3, 6}, Case{size - 1, 1}, Case{size - 123, 123}, Case{0, 0},
                         Case{size, 0}, Case{7, limit}, Case{0, limit + 1}, Case{5, size - 5}}) {
        auto got = read_node(*file.source, c.offset, c.length);
        ASSERT_TRUE(got) << c.offset << "+" << c.length;
        EXPECT_TRUE(std::equal(got->begin(), got->end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset)))
            << c.offset << "+" << c.length;
    }
    for (const Case c : {Case{size - 1, 2}, Case{size, 1}, Case{UINT64_MAX, 1}, Case{0, size + 1}}) {
        auto got = read_node(*file.source, c.offset, c.length);
        ASSERT_FALSE(got) << c.offset << "+" << c.length;
        EXPECT_EQ(got.error().message, "failed to fill whole buffer");
    }
    // Bytes written after the source was opened are read as the file now holds them, inside the
    // mapping and past its end (pread), as before any mapping.
    const std::vector<std::uint8_t> later = {1, 2, 3, 4};
    ASSERT_EQ(::pwrite(file.writer.get(), later.data(), later.size(), 100), 4);
    ASSERT_EQ(::pwrite(file.writer.get(), later.data(), later.size(), static_cast<off_t>(size)), 4);
    EXPECT_EQ(read_node(*file.source, 100, 4), later);
    EXPECT_EQ(read_node(*file.source, size, 4), later);
}

TEST(FileSource, AFileShrunkUnderAnOpenSourceReadsAsPreadWouldRead) {
    const std::size_t size = 64 * kPage;
    const auto bytes = pattern(size);
    OpenFile file = open_file(bytes);
    ASSERT_TRUE(file.source);
    ASSERT_TRUE(read_node(*file.source, 50 * kPage, 512));  // the pages were readable while the file was whole
    ASSERT_EQ(::ftruncate(file.writer.get(), static_cast<off_t>(8 * kPage)), 0);

    auto lost = read_node(*file.source, 50 * kPage, 512);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, "failed to fill whole buffer");
    auto kept = read_node(*file.source, kPage, 512);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::equal(kept->begin(), kept->end(), bytes.begin() + kPage));
    EXPECT_FALSE(read_node(*file.source, 8 * kPage - 10, 20));  // across the new end

    // Grown again, the file reads as zeros where it was cut.
    ASSERT_EQ(::ftruncate(file.writer.get(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(read_node(*file.source, 50 * kPage, 3), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(FileSource, ThreadsReadingWhileTheFileShrinksGetTheBytesOrAShortRead) {
    const std::size_t size = 256 * kPage;
    const auto bytes = pattern(size);
    OpenFile file = open_file(bytes);
    ASSERT_TRUE(file.source);
    std::atomic<bool> cut{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (unsigned round = 0; round < 20000; ++round) {
                const std::uint64_t offset = (round * 7919u + t * 104729u) % (size - 600);
                auto got = read_node(*file.source, offset, 600);
                if (got ? !std::equal(got->begin(), got->end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset))
                        : got.error().message != "failed to fill whole buffer" || !cut.load())
                    ++wrong;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cut = true;
    ASSERT_EQ(::ftruncate(file.writer.get(), static_cast<off_t>(16 * kPage)), 0);
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(FileSource, ASigbusOutsideItsReadsStillEndsTheProcess) {
    const auto bytes = pattern(16 * kPage);
    OpenFile file = open_file(bytes);
    ASSERT_TRUE(file.source);  // the guard is installed by now
    ASSERT_TRUE(read_node(*file.source, 0, 16));
    // A mapping of the program's own, shrunk under it: touching it is the program's fault, not a read.
    auto own = common::anonymous_temp_file();
    ASSERT_TRUE(own);
    ASSERT_EQ(::ftruncate(own->get(), static_cast<off_t>(4 * kPage)), 0);
    void* p = ::mmap(nullptr, 4 * kPage, PROT_READ, MAP_SHARED, own->get(), 0);
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(::ftruncate(own->get(), 0), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        volatile std::uint8_t sink = static_cast<const volatile std::uint8_t*>(p)[kPage];
        (void)sink;
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Killed by it, or ended by whoever handled SIGBUS before (a sanitizer reports it and exits).
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGBUS);
    }
    ::munmap(p, 4 * kPage);
}

}  // namespace
