#pragma once
// Registration of the module's attributes: every public name (exception, function, class) is set on the
// module and listed in its __all__, in registration order.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvpy {

// Appends `name` to the module's __all__ (creating the list the first time), then sets the attribute.
int add_name(PyObject* module, const char* name, PyObject* value);

}  // namespace morvpy
