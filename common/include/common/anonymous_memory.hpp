#pragma once
// Fresh anonymous memory straight from the kernel (mmap). Every byte reads as zero until written, and a
// page that is never written costs neither the time to clear it nor resident memory, so a buffer that
// is mostly zeros (a volume's free space) is nearly free.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace common {

class AnonymousMemory {
public:
    AnonymousMemory() = default;
    // Nothing (no exception) when the system refuses the address space.
    static std::optional<AnonymousMemory> allocate(std::size_t size);
    ~AnonymousMemory();
    AnonymousMemory(AnonymousMemory&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    AnonymousMemory& operator=(AnonymousMemory&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    AnonymousMemory(const AnonymousMemory&) = delete;
    AnonymousMemory& operator=(const AnonymousMemory&) = delete;

    std::span<std::uint8_t> span() { return {data_, size_}; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace common
