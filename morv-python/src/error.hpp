#pragma once
// The six exception types of _morv and how errors become them: a library error by its variant, a C++
// exception at the entry point it would otherwise leave through.

#include <exception>
#include <new>
#include <type_traits>

#include "common/out_of_memory.hpp"
#include "morv/error.hpp"
#include "python_api.hpp"

namespace morvpy {

enum class ExceptionKind {
    MorvError,
    IoError,
    InvalidFormatError,
    FileNotFoundError,
    DecompressionError,
    UnsupportedError
};

// Adds the six types to the module (creating them the first time), in hierarchy order.
int register_exceptions(PyObject* module);

PyObject* exception_type(ExceptionKind kind);

// The exception a library error raises; chosen by variant alone, never by text.
ExceptionKind exception_kind(const morv::MorvError& error);

// Raises the Python exception for a library error (the mapping table lives in error.cpp).
PyObject* raise(const morv::MorvError& error);

// Runs `body` and turns any C++ exception into a Python one: allocation failure is MemoryError, anything
// else RuntimeError with its text. Every CPython entry point of the module goes through here.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (const common::OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected internal error");
    }
    if constexpr (std::is_same_v<R, int>) return -1;
    else return R{};
}

}  // namespace morvpy
