#pragma once
// The borrow flag of stateful, writer and builder objects: how concurrent calls on one object are refused.

#include <atomic>

#include "python_api.hpp"

namespace morvpy {

// Borrow flag: free (0), shared by n calls (n > 0) or held exclusively (-1). Conflicts fail at once.

class BorrowFlag {
public:
    bool try_shared() {
        int v = state_.load(std::memory_order_relaxed);
        while (v >= 0)
            if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return true;
        return false;
    }
    bool try_exclusive() {
        int expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() { state_.store(0, std::memory_order_release); }

private:
    std::atomic<int> state_{0};
};

// A call's hold on the flag for its duration; a refused borrow has raised RuntimeError at once.
template <bool Exclusive>
class Borrowed {
public:
    explicit Borrowed(BorrowFlag& flag) : flag_(flag), held_(Exclusive ? flag.try_exclusive() : flag.try_shared()) {
        if (!held_) PyErr_SetString(PyExc_RuntimeError, Exclusive ? "Already borrowed" : "Already mutably borrowed");
    }
    ~Borrowed() {
        if (!held_) return;
        if (Exclusive) flag_.release_exclusive();
        else flag_.release_shared();
    }
    explicit operator bool() const { return held_; }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

private:
    BorrowFlag& flag_;
    bool held_;
};

using SharedBorrow = Borrowed<false>;
using ExclusiveBorrow = Borrowed<true>;

}  // namespace morvpy
