#pragma once
// An owned byte buffer whose bytes start uninitialised. A decoded payload is written completely by the
// chunk decoders, so zero-filling it first (as std::vector does) would be one more serial pass over
// gigabytes; and a declared size that turns out to be a lie costs only address space, not memory.

#include <cstddef>
#include <cstdint>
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
        if (size == 0) return b;
        b.data_.reset(new (std::nothrow) std::uint8_t[size]);
        if (!b.data_) return std::nullopt;
        b.size_ = size;
        return b;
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
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

}  // namespace pbzx
