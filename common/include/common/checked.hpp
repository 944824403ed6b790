#pragma once
// Overflow-checked arithmetic for sizes and offsets that come from a file. Every caller decides what an
// overflow means in its format (usually "outside the image"), so these return std::nullopt instead of
// failing themselves.

#include <cstdint>
#include <optional>
#include <type_traits>

namespace common {

template <class T>
    requires std::is_unsigned_v<T>
constexpr std::optional<T> checked_add(T a, T b) {
    T out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <class T>
    requires std::is_unsigned_v<T>
constexpr std::optional<T> checked_mul(T a, T b) {
    T out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// True when [offset, offset + length) lies inside [0, total), computed without overflow.
constexpr bool range_within(std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
    return offset <= total && length <= total - offset;
}

}  // namespace common
