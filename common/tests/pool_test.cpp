/*
 * Checks ordered_map, which runs a function for each index on the shared pool and returns the
 * results by input index, and parallel_for_each_index, which rethrows a task's exception to the
 * caller. The tests cover result order, which error wins, exception delivery, and use of the pool
 * in a forked child and afterwards in the parent.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/pool.hpp"

namespace {

// A delay of (64-i)*50 µs makes index 0 wait 3.2 ms and index 63 wait 50 µs, so tasks finish in
// roughly reverse order.
TEST(OrderedMap, ResultsComeBackInInputOrderWhenTasksFinishOutOfOrder) {
    constexpr std::size_t n = 64;
    auto r =
        common::ordered_map<std::size_t, std::string>(n, [](std::size_t i) -> std::expected<std::size_t, std::string> {
            // Early indices sleep longest, so they finish last.
            std::this_thread::sleep_for(std::chrono::microseconds((n - i) * 50));
            return i * i;
        });
    ASSERT_TRUE(r.has_value());
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*r)[i], i * i);
}

// Index 70 fails at once and index 30 fails after 20 ms, yet 30's error is returned because it
// comes first by index. ran==100 shows that a failure cancels no task.
TEST(OrderedMap, ReportsTheFirstErrorInInputOrderAfterAllTasksRan) {
    std::atomic<int> ran{0};
    auto r = common::ordered_map<int, std::string>(100, [&](std::size_t i) -> std::expected<int, std::string> {
        ++ran;
        if (i == 70) return std::unexpected("seventy");
        if (i == 30) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // fails last in time
            return std::unexpected("thirty");
        }
        return static_cast<int>(i);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "thirty");
    EXPECT_EQ(ran.load(), 100);
}

// The bad_alloc thrown in task 3 must surface from the call on the calling thread.
TEST(OrderedMap, ExceptionsReachTheCaller) {
    EXPECT_THROW(common::parallel_for_each_index(8,
                                                 [](std::size_t i) {
                                                     if (i == 3) throw std::bad_alloc();
                                                 }),
                 std::bad_alloc);
}

// The warm-up starts the pool before fork. The child gets only the forking thread, yet must still
// finish 1000 tasks.
TEST(Pool, KeepsWorkingInAForkedChild) {
    auto warm = common::ordered_map<int, int>(32, [](std::size_t i) -> std::expected<int, int> { return int(i); });
    ASSERT_TRUE(warm.has_value());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto r =
            common::ordered_map<int, int>(1000, [](std::size_t i) -> std::expected<int, int> { return int(i) + 1; });
        // The child exits 0 only if every task succeeded and the last result is 999+1.
        _exit(r && (*r)[999] == 1000 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // And the parent still has its pool.
    auto again = common::ordered_map<int, int>(32, [](std::size_t i) -> std::expected<int, int> { return int(i); });
    EXPECT_TRUE(again.has_value());
}

}  // namespace
