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
#include <optional>
#include <vector>

namespace common {

// Runs body(i) for every i in [0, count) on the pool and waits. Exceptions thrown by a task are rethrown
// on the calling thread after the loop.
void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

// Number of threads the pool runs (at least 1).
std::size_t pool_concurrency();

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
