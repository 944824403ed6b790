#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "udif/archive.hpp"

namespace morvpy {

// The five extraction methods, registered after the properties' accessors; defined next to the
// decompression bindings.
std::span<const PyMethodDef> dmg_archive_extraction_methods();

}  // namespace morvpy
