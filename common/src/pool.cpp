#include "common/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <memory>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace common {

namespace {

std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

// Maps hold `gate` shared while they run; the fork handler takes it exclusively, so a fork waits for
// running maps and no map starts while the workers are being shut down.
struct Pool {
    std::shared_mutex gate;
    std::mutex init;
    std::unique_ptr<oneapi::tbb::task_scheduler_handle> handle;
    std::unique_ptr<oneapi::tbb::task_arena> arena;
    std::size_t threads = 0;
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: workers may outlive static destruction
    return *p;
}

void before_fork() {
    Pool& p = pool();
    p.gate.lock();
    std::lock_guard lock(p.init);
    if (!p.arena) return;
    p.arena->terminate();
    p.arena.reset();
    // Wait until the worker threads are gone: a child must not inherit a scheduler whose threads it lacks.
    oneapi::tbb::finalize(*p.handle, std::nothrow);
    p.handle.reset();
}

void after_fork_in_parent() { pool().gate.unlock(); }

// The child has one thread, and a lock taken by the parent's thread cannot be released by it:
// start the gate afresh.
void after_fork_in_child() {
    Pool& p = pool();
    new (&p.gate) std::shared_mutex();
}

// Registered once, before the first worker starts: a second registration would make a fork lock the
// gate twice.
void register_fork_handlers() {
    static const bool registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)registered;
}

void ensure_started(Pool& p) {
    register_fork_handlers();
    std::lock_guard lock(p.init);
    if (p.arena) return;
    p.threads = available_cpus();
    p.handle = std::make_unique<oneapi::tbb::task_scheduler_handle>(oneapi::tbb::attach{});
    p.arena = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(p.threads));
    p.arena->initialize();
}

}  // namespace

void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    Pool& p = pool();
    std::shared_lock gate(p.gate);
    ensure_started(p);
    if (count == 1 || p.threads == 1) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    p.arena->execute([&] { oneapi::tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) { body(i); }); });
}

TaskStream::TaskStream() {
    Pool& p = pool();
    gate_ = std::shared_lock(p.gate);
    ensure_started(p);
    // A pool of one thread keeps its slot for the calling thread: no worker would take the tasks.
    inline_ = p.threads == 1;
}

TaskStream::~TaskStream() { wait(); }

void TaskStream::submit(std::function<void()> task) {
    if (inline_) return task();
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    pool().arena->enqueue([this, task = std::move(task)] {
        task();
        finished();
    });
}

void TaskStream::finished() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
}

void TaskStream::wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
}

std::size_t pool_concurrency() {
    Pool& p = pool();
    std::shared_lock gate(p.gate);
    ensure_started(p);
    return p.threads;
}

}  // namespace common
