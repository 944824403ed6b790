#pragma once
// Registration of module attributes, and the entry points each class file provides.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvpy {

// Appends `name` to the module's __all__ (creating the list the first time), then sets the attribute.
int add_name(PyObject* module, const char* name, PyObject* value);

}  // namespace morvpy
