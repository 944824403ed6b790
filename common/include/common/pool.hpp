#pragma once
// The process-wide work-stealing pool (oneTBB), created on first use and sized to the CPUs available to
// the process. `ordered_map` runs one task per index and returns the results in index order; when tasks
// fail, every task still runs and the error of the lowest index is returned, so the reported failure does
// not depend on scheduling.
//
// The pool survives os.fork(): a pthread_atfork handler waits for running maps, shuts the workers down
// before the fork, and the next map in parent or child starts a fresh arena.

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/condition.hpp"

namespace common {

// Runs body(i) for every i in [0, count) on the pool and waits. Exceptions thrown by a task are rethrown
// on the calling thread after the loop.
void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

// Number of threads the pool runs (at least 1).
std::size_t pool_concurrency();

// Tasks handed to the pool one at a time, while the calling thread goes on with other work (the next
// entries of an archive). Each task runs once on a pool thread; with a pool of one thread it runs at
// once, inside `submit`. `wait` returns when every task submitted so far has finished; the destructor
// waits too. Tasks must not throw. A fork waits while a stream is open, as it waits for a running map.
class TaskStream {
public:
    TaskStream();
    ~TaskStream();
    TaskStream(const TaskStream&) = delete;
    TaskStream& operator=(const TaskStream&) = delete;

    void submit(std::function<void()> task);
    void wait();

private:
    void finished();
    std::shared_lock<std::shared_mutex> gate_;
    bool inline_ = false;
    std::mutex mutex_;
    Condition idle_;
    std::size_t running_ = 0;
};

template <class T, class E, class F>
std::expected<std::vector<T>, E> ordered_map(std::size_t count, F&& task) {
    std::vector<std::optional<std::expected<T, E>>> slots(count);
    parallel_for_each_index(count, [&](std::size_t i) { slots[i].emplace(task(i)); });
    std::vector<T> out;
    out.reserve(count);
    for (auto& slot : slots) {
        if (!slot->has_value()) return std::unexpected(std::move(slot->error()));
        out.push_back(std::move(**slot));
    }
    return out;
}

// The same for tasks that only report success or failure.
template <class E, class F>
std::expected<void, E> ordered_for_each(std::size_t count, F&& task) {
    std::vector<std::optional<E>> errors(count);
    parallel_for_each_index(count, [&](std::size_t i) {
        std::expected<void, E> r = task(i);
        if (!r) errors[i].emplace(std::move(r.error()));
    });
    for (auto& e : errors)
        if (e) return std::unexpected(std::move(*e));
    return {};
}

}  // namespace common
