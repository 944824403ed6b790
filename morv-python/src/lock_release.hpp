#pragma once
// Running library work with the interpreter lock released, its exceptions carried back across.

#include <exception>
#include <optional>
#include <utility>

#include "python_api.hpp"

namespace morvpy {

// Runs `work` with the interpreter lock released. An exception thrown by it is carried across and
// rethrown once the lock is held again.
template <class F>
auto without_gil(F&& work) -> decltype(work()) {
    using R = decltype(work());
    std::exception_ptr failure;
    std::optional<R> result;
    Py_BEGIN_ALLOW_THREADS
    try {
        result.emplace(work());
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace morvpy
