#pragma once
// An owned byte buffer whose bytes start uninitialised. A decoded payload is written completely by the
// chunk decoders, so zero-filling it first (as std::vector does) would be one more serial pass over
// gigabytes; and a declared size that turns out to be a lie costs only address space, not memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace pbzx {

class ByteBuffer {
public:
    ByteBuffer() = default;

    // Fails (nullopt) instead of throwing when the system cannot provide `size` bytes.
    static std::optional<ByteBuffer> allocate(std::size_t size) {
        ByteBuffer b;
        if (!b.resize(size)) return std::nullopt;
        return b;
    }

    // Grows or shrinks the buffer, keeping its first bytes; false (the buffer unchanged) when the system
    // cannot provide `size` bytes. Large buffers are remapped, not copied, by the C library.
    bool resize(std::size_t size) {
        if (size == size_) return true;
        if (size == 0) {
            data_.reset();
            size_ = 0;
            return true;
        }
        void* moved = std::realloc(data_.get(), size);
        if (!moved) return false;
        data_.release();
        data_.reset(static_cast<std::uint8_t*>(moved));
        size_ = size;
        return true;
    }

    static std::optional<ByteBuffer> copy_of(std::span<const std::uint8_t> bytes) {
        auto b = allocate(bytes.size());
        if (b && !bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
        return b;
    }

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
};

}  // namespace pbzx
