#pragma once
// The six exception types of _morv and the mapping from library errors to them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "morv/error.hpp"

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

}  // namespace morvpy
