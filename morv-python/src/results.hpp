#pragma once
// Result conversion: C++ values, library results and errors turned into Python objects.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "morv/error.hpp"
#include "morv/fs_types.hpp"
#include "python_api.hpp"

namespace morvpy {

PyObject* to_py(std::string_view text);  // str from UTF-8 (invalid bytes are replaced)
// A name or path of a volume of `type` as the text VolumePath reads back.
PyObject* name_to_py(std::string_view name, morv::FsType type);
inline PyObject* to_py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py_i64(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py_bool(bool v) { return PyBool_FromLong(v); }
PyObject* to_py_bytes(std::span<const std::uint8_t> bytes);

// The {:?} form of a text, with CPython's Unicode tables deciding what is printable.
std::string quoted(std::string_view utf8);

// Builds a list from a vector, converting each element; nullptr on failure.
template <class T, class F>
PyObject* to_py_list(const std::vector<T>& items, F&& convert) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = convert(items[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Result conversion. Every converter is an overload of to_python(PyResult, value); the tag brings this
// namespace into argument-dependent lookup, so the converters of the value classes and the library
// objects, declared after this header, are found when a method is instantiated.
struct PyResult {};

inline PyObject* to_python(PyResult, PyObject* made) { return made; }
inline PyObject* to_python(PyResult, const std::string& text) { return to_py(text); }
inline PyObject* to_python(PyResult, const char* text) { return to_py(text); }
inline PyObject* to_python(PyResult, std::string_view text) { return to_py(text); }
inline PyObject* to_python(PyResult, const std::vector<std::uint8_t>& bytes) { return to_py_bytes(bytes); }
inline PyObject* to_python(PyResult, ByteView bytes) { return to_py_bytes(bytes); }

inline PyObject* to_python(PyResult, double value) { return PyFloat_FromDouble(value); }

template <std::integral T>
PyObject* to_python(PyResult, T value) {
    if constexpr (std::is_same_v<T, bool>) return to_py_bool(value);
    else if constexpr (std::is_signed_v<T>) return to_py_i64(value);
    else return to_py_u64(value);
}

template <class T>
PyObject* to_python(PyResult, const std::optional<T>& value) {
    if (!value) Py_RETURN_NONE;
    return to_python(PyResult{}, *value);
}

// A found record, or None.
template <class T>
PyObject* to_python(PyResult, const T* found) {
    if (!found) Py_RETURN_NONE;
    return to_python(PyResult{}, *found);
}

template <class T>
PyObject* to_python(PyResult, const std::vector<T>& items) {
    return to_py_list(items, [](const T& item) { return to_python(PyResult{}, item); });
}

template <class T, class E>
PyObject* to_python(PyResult, std::expected<T, E>&& result) {
    if (!result) return raise(morv::MorvError(std::move(result.error())));
    if constexpr (std::is_void_v<T>) Py_RETURN_NONE;
    else return to_python(PyResult{}, std::move(*result));
}

template <class T>
PyObject* to_python(T&& value) {
    return to_python(PyResult{}, std::forward<T>(value));
}

}  // namespace morvpy
