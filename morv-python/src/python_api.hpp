#pragma once
// CPython's C API, included the one way every file of the module needs it (sizes as Py_ssize_t).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>

namespace morvpy {

// Byte data as the binding passes it both ways: a bytes argument's buffer, a library's bytes result.
using ByteView = std::span<const std::uint8_t>;

}  // namespace morvpy
