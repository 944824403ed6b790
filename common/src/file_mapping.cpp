#include "common/file_mapping.hpp"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <array>
#include <cstring>
#include <mutex>

#include "common/checked.hpp"

namespace common {

namespace {

// The ranges of the mappings open now, where the SIGBUS handler can read them without a lock. A slot
// is taken by setting its start and freed by clearing its end first, so a half-written slot matches
// nothing. Files opened beyond this many at once are read with pread alone.
constexpr std::size_t kMaxMappings = 1024;
struct Range {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::uintptr_t> end{0};
};
std::array<Range, kMaxMappings> g_ranges;

// Where a copy in progress on this thread returns to when it faults. The handler reads it only for a
// fault inside one of the mappings, which only a copy touches, so this thread has set it before.
thread_local sigjmp_buf* t_copy_exit = nullptr;

struct sigaction g_previous {};

bool inside_a_mapping(std::uintptr_t address) {
    for (const Range& r : g_ranges) {
        const std::uintptr_t start = r.start.load(std::memory_order_acquire);
        if (start != 0 && address >= start && address < r.end.load(std::memory_order_acquire)) return true;
    }
    return false;
}

void pass_on(int signo, siginfo_t* info, void* context) {
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(signo, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signo);
        return;
    } else if (g_previous.sa_handler == SIG_IGN && info->si_code <= 0) {
        return;  // sent by kill, and ignored before us; a fault cannot be ignored
    }
    // What SIGBUS did before: the default action, now.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
    ::raise(signo);
}

void on_sigbus(int signo, siginfo_t* info, void* context) {
    // si_code > 0: raised by the kernel for a faulting access, so si_addr is the address.
    if (info->si_code > 0 && inside_a_mapping(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
        if (sigjmp_buf* exit = t_copy_exit) siglongjmp(*exit, 1);
    }
    pass_on(signo, info, context);
}

// Installed once, at the first mapping. SA_NODEFER leaves SIGBUS unblocked while the handler runs, so
// the jump out of it needs no signal mask restored (sigsetjmp without one is a few instructions).
bool install_guard() {
    static const bool installed = [] {
        struct sigaction ours {};
        ours.sa_sigaction = on_sigbus;
        ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        return ::sigaction(SIGBUS, &ours, &g_previous) == 0;
    }();
    return installed;
}

int claim_range(std::uintptr_t start, std::size_t length) {
    for (std::size_t i = 0; i < g_ranges.size(); ++i) {
        std::uintptr_t free_slot = 0;
        if (g_ranges[i].start.compare_exchange_strong(free_slot, start, std::memory_order_acq_rel)) {
            g_ranges[i].end.store(start + length, std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void free_range(int slot) {
    g_ranges[static_cast<std::size_t>(slot)].end.store(0, std::memory_order_release);
    g_ranges[static_cast<std::size_t>(slot)].start.store(0, std::memory_order_release);
}

// The copy itself, apart so that nothing of the caller's is live across the jump back.
[[gnu::noinline]] bool guarded_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    sigjmp_buf exit;
    if (sigsetjmp(exit, 0) != 0) {
        t_copy_exit = nullptr;
        return false;
    }
    t_copy_exit = &exit;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_copy_exit = nullptr;
    return true;
}

}  // namespace

FileMapping FileMapping::of(int fd, std::uint64_t size) {
    FileMapping out;
    if (size == 0 || size > SIZE_MAX || !install_guard()) return out;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return out;
    const int slot = claim_range(reinterpret_cast<std::uintptr_t>(p), static_cast<std::size_t>(size));
    if (slot < 0) {
        ::munmap(p, static_cast<std::size_t>(size));
        return out;
    }
    out.base_ = static_cast<const std::uint8_t*>(p);
    out.length_ = static_cast<std::size_t>(size);
    out.slot_ = slot;
    return out;
}

void FileMapping::release() {
    if (length_ == 0) return;
    free_range(slot_);
    ::munmap(const_cast<std::uint8_t*>(base_), length_);
    base_ = nullptr;
    length_ = 0;
    slot_ = -1;
}

FileMapping::~FileMapping() { release(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      slot_(std::exchange(other.slot_, -1)),
      faulted_(other.faulted_.load()) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        release();
        base_ = std::exchange(other.base_, nullptr);
        length_ = std::exchange(other.length_, 0);
        slot_ = std::exchange(other.slot_, -1);
        faulted_.store(other.faulted_.load());
    }
    return *this;
}

bool FileMapping::copy(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (!range_within(offset, out.size(), length_) || faulted_.load(std::memory_order_relaxed)) return false;
    if (out.empty()) return true;
    if (guarded_copy(out.data(), base_ + offset, out.size())) return true;
    faulted_.store(true, std::memory_order_relaxed);
    return false;
}

}  // namespace common
