#pragma once
// The module's types: heap types created once per process from a spec.

#include <string>

#include "python_api.hpp"

namespace morvpy {

// Types. All types are heap types created once per process (the module refuses sub-interpreters), derive
// from object and cannot be subclassed. Their __name__ and __qualname__ are the plain class name; the
// spec name carries "_morv." so that __module__ is set (CPython warns about heap types without one).

std::string qualified_type_name(const char* name);

// Creates a type from a spec, once; later calls return the same object. `make` runs under a lock.
PyTypeObject* once_type(PyTypeObject*& slot, PyTypeObject* (*make)());

}  // namespace morvpy
