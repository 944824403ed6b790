#pragma once
// Byte buffers that a read fills at once (B-tree nodes, blocks): growing one leaves the new bytes as they
// are instead of zeroing them first, which for a node read from the page cache costs as much as the copy.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace common {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using UninitializedBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

}  // namespace common
