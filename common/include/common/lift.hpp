#pragma once
// Carries a result across a library boundary: the value passes unchanged, the error becomes the caller's
// error type, by that type's constructor or by a conversion the caller gives.

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace common {

template <class To, class T, class E, class Convert>
std::expected<T, To> lift(std::expected<T, E>&& r, Convert&& convert) {
    if (!r) return std::unexpected(std::invoke(std::forward<Convert>(convert), std::move(r.error())));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

template <class To, class T, class E>
std::expected<T, To> lift(std::expected<T, E>&& r) {
    return lift<To>(std::move(r), [](E&& e) { return To(std::move(e)); });
}

}  // namespace common
