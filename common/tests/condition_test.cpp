#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/condition.hpp"

namespace {

// A lost wake-up shows as a thread asleep for good; the test then stops the process instead of hanging
// the suite.
template <class F>
void within_a_minute(F&& body) {
    auto done = std::async(std::launch::async, std::forward<F>(body));
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        std::fputs("a waiter slept through a notification\n", stderr);
        std::abort();
    }
    done.get();
}

// Two threads hand a turn back and forth: every hand-over is one notification that the other thread
// must not miss, whether it is already asleep or still between its check and its sleep.
TEST(Condition, TwoThreadsTakeTurnsWithoutMissingAWakeUp) {
    within_a_minute([] {
        constexpr int kTurns = 50000;
        std::mutex mutex;
        common::Condition changed;
        int turn = 0;
        auto player = [&](int parity, bool notify_under_lock) {
            for (int i = parity; i < kTurns; i += 2) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return turn == i; });
                ++turn;
                if (notify_under_lock) {
                    changed.notify_one();
                } else {
                    lock.unlock();
                    changed.notify_one();
                }
            }
        };
        std::thread other(player, 1, false);
        player(0, true);
        other.join();
        EXPECT_EQ(turn, kTurns);
    });
}

TEST(Condition, NotifyAllReleasesEveryWaiter) {
    within_a_minute([] {
        std::mutex mutex;
        common::Condition changed;
        bool open = false;
        int through = 0;
        std::vector<std::thread> waiters;
        for (int i = 0; i < 8; ++i)
            waiters.emplace_back([&] {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return open; });
                ++through;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
        for (auto& t : waiters) t.join();
        EXPECT_EQ(through, 8);
    });
}

}  // namespace
