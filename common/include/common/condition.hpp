#pragma once
// A condition variable for std::unique_lock<std::mutex> built on std::atomic<>::wait, which libstdc++ 12
// implements in its headers as a futex call. std::condition_variable::wait is out of line and binds the
// symbol version GLIBCXX_3.4.30 (GCC 12); the wheel would then need a libstdc++ newer than the
// manylinux_2_34 baseline (GCC 11) offers, and glibc 2.34 systems could not install it.
//
// A waiter reads the notification count while it still holds the mutex and sleeps only while that count
// is unchanged. Whoever makes the predicate true does so under the mutex, hence after the waiter's read,
// and counts a notification after that: the futex then sees a new value and the waiter cannot sleep
// through the change. Like std::condition_variable, a notifier may call notify_* with or without the
// mutex held.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace common {

class Condition {
public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Returns with the lock held and `ready()` true; `ready` runs with the lock held.
    template <class Predicate>
    void wait(std::unique_lock<std::mutex>& lock, Predicate ready) {
        while (!ready()) {
            const std::uint32_t seen = notifications_.load(std::memory_order_acquire);
            lock.unlock();
            notifications_.wait(seen, std::memory_order_acquire);
            lock.lock();
        }
    }

    void notify_one() noexcept {
        notifications_.fetch_add(1, std::memory_order_release);
        notifications_.notify_one();
    }

    void notify_all() noexcept {
        notifications_.fetch_add(1, std::memory_order_release);
        notifications_.notify_all();
    }

private:
    // Wraps around; a waiter would miss a change only if exactly 2^32 notifications fell between its
    // read and its sleep.
    std::atomic<std::uint32_t> notifications_{0};
};

}  // namespace common
