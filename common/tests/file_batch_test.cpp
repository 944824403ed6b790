// Files written on the pool while the entries go on: the disk ends up as a sequential extraction leaves it,
// and the failure reported is the first in entry order, whatever order the tasks finish in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/extract/file_batch.hpp"
#include "common/safe_extract.hpp"
#include "morv_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using common::ExtractError;
using common::ExtractRoot;
using morvtest::TempDir;

// A plain error type, as each library has its own.
struct Failure {
    std::string text;
};
using Batch = common::FileBatch<Failure>;
Failure lift(const ExtractError& e) { return {e.message()}; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A stream that writes `text`, or fails with `failure` after writing part of it.
Batch::Stream writing(std::string text, std::string failure = {}) {
    return [text = std::move(text), failure = std::move(failure)](int fd) -> std::expected<std::uint64_t, Failure> {
        const std::size_t n = failure.empty() ? text.size() : text.size() / 2;
        if (::write(fd, text.data(), n) != static_cast<ssize_t>(n)) return std::unexpected(Failure{"write"});
        if (!failure.empty()) return std::unexpected(Failure{failure});
        return n;
    };
}

TEST(FileBatch, ManyBatchesOfFilesLandInTheirFolders) {
    TempDir tmp;
    auto root = ExtractRoot::open(tmp.str("out"));
    ASSERT_TRUE(root);
    Batch batch(*root, lift);
    const int count = 2000;  // several batches on any pool size
    std::vector<std::string> kept_alive;
    kept_alive.reserve(count);  // the batch holds spans of these strings
    for (int i = 0; i < count; ++i) {
        const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        if (i % 2) {
            ASSERT_TRUE(batch.add_stream(rel, writing("stream " + std::to_string(i))));
        } else {
            kept_alive.push_back("bytes " + std::to_string(i));
            ASSERT_TRUE(batch.add_bytes(rel, bytes(kept_alive.back()), 0640));
        }
    }
    ASSERT_TRUE(batch.flush());
    EXPECT_EQ(batch.files(), static_cast<std::uint64_t>(count));
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const fs::path p = tmp.path() / "out" / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
        const std::string expected = (i % 2 ? "stream " : "bytes ") + std::to_string(i);
        ASSERT_EQ(slurp(p), expected) << p;
        total += expected.size();
        if (i % 2 == 0) {
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
    }
    EXPECT_EQ(batch.bytes(), total);
}

// Two failing files in one batch: the earlier is reported; files before it stay, the failing ones and
// every file after the first failure are removed (a sequential run would not have written them).
TEST(FileBatch, FirstFailureInEntryOrderAndNothingAfterItStays) {
    TempDir tmp;
    auto root = ExtractRoot::open(tmp.str("out"));
    ASSERT_TRUE(root);
    Batch batch(*root, lift);
    ASSERT_TRUE(batch.add_stream("a", writing("first")));
    ASSERT_TRUE(batch.add_stream("b", writing("second", "b failed")));
    ASSERT_TRUE(batch.add_stream("c", writing("third")));
    ASSERT_TRUE(batch.add_stream("d", writing("fourth", "d failed")));
    // A failure of the extractor's own, at a later entry, gives way to the queued one.
    Failure reported = batch.first_error(Failure{"later"});
    EXPECT_EQ(reported.text, "b failed");
    EXPECT_EQ(slurp(tmp.path() / "out" / "a"), "first");
    for (const char* gone : {"b", "c", "d"}) EXPECT_FALSE(fs::exists(tmp.path() / "out" / gone)) << gone;
    EXPECT_EQ(batch.files(), 1u);

    // With nothing failing in the queue, the extractor's own failure is the one.
    ASSERT_TRUE(batch.add_stream("e", writing("fifth")));
    EXPECT_EQ(batch.first_error(Failure{"later"}).text, "later");
    EXPECT_EQ(slurp(tmp.path() / "out" / "e"), "fifth");
}

// An extraction that returns without flushing (its own early exit) leaves none of the queued files,
// whether or not the pool had written them yet; a failure in a long window still stops at its place.
TEST(FileBatch, QueuedFilesNotKeptAreRemoved) {
    TempDir tmp;
    auto root = ExtractRoot::open(tmp.str("out"));
    ASSERT_TRUE(root);
    {
        Batch batch(*root, lift);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(batch.add_stream("q" + std::to_string(i), writing("queued")));
    }
    EXPECT_TRUE(fs::is_empty(tmp.path() / "out"));

    // Far more files than the window holds, the failing one among them: the files before it are kept,
    // whatever the window had already written after it is removed.
    Batch batch(*root, lift);
    std::optional<Failure> failure;
    for (int i = 0; i < 2000 && !failure; ++i) {
        auto r = batch.add_stream("f" + std::to_string(i), writing("file", i == 700 ? "700 failed" : ""));
        if (!r) failure = std::move(r.error());
    }
    if (!failure) failure = batch.first_error(Failure{"none"});
    EXPECT_EQ(failure->text, "700 failed");
    EXPECT_EQ(batch.files(), 700u);
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(tmp.path() / "out")) {
        const int n = std::stoi(e.path().filename().string().substr(1));
        EXPECT_LT(n, 700) << e.path();
        ++left;
    }
    EXPECT_EQ(left, 700u);
}

// Entries that meet at one place keep their order: the later of two files wins, and a file below a
// file that is still queued fails as it would sequentially (its parent is no directory).
TEST(FileBatch, EntriesAtOnePlaceHappenInEntryOrder) {
    TempDir tmp;
    auto root = ExtractRoot::open(tmp.str("out"));
    ASSERT_TRUE(root);
    Batch batch(*root, lift);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(batch.add_stream("dir/./same", writing("version " + std::to_string(i))));
    ASSERT_TRUE(batch.flush());
    EXPECT_EQ(slurp(tmp.path() / "out" / "dir" / "same"), "version 4");

    ASSERT_TRUE(batch.add_stream("plain", writing("a file")));
    auto below = batch.add_stream("plain/inner", writing("x"));
    ASSERT_FALSE(below);
    EXPECT_NE(below.error().text.find("Not a directory"), std::string::npos) << below.error().text;
    EXPECT_EQ(slurp(tmp.path() / "out" / "plain"), "a file");

    // A directory entry at a queued file's place: the file is written first, so making the directory
    // meets the file, as it would sequentially.
    ASSERT_TRUE(batch.add_stream("x", writing("file x")));
    ASSERT_TRUE(batch.before_touching("x/y"));
    EXPECT_EQ(slurp(tmp.path() / "out" / "x"), "file x");
    EXPECT_FALSE(root->create_directories("x/y"));
}

// A large file held in memory keeps its bytes, and its permission bits survive the writes (writing
// clears setuid for an unprivileged writer, so the bits come after the data).
TEST(FileBatch, LargeFilesKeepTheirBytesAndModes) {
    TempDir tmp;
    auto root = ExtractRoot::open(tmp.str("out"));
    ASSERT_TRUE(root);
    Batch batch(*root, lift);
    std::string big((40u << 20) + 12345, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    ASSERT_TRUE(batch.add_bytes("big", bytes(big), 04755));
    ASSERT_TRUE(batch.add_stream("small", writing("small")));
    ASSERT_TRUE(batch.flush());
    EXPECT_EQ(slurp(tmp.path() / "out" / "big"), big);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "out" / "big").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(batch.bytes(), big.size() + 5);
}

}  // namespace
