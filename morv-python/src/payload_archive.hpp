#pragma once
// Archive: a decompressed payload (from a PBZX file, a package component, or raw cpio bytes).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pbzx/archive.hpp"

namespace morvpy {

// A new Archive object owning `archive` (for PkgReader.payload and extract_pkg_payload).
PyObject* new_archive(pbzx::Archive archive);

}  // namespace morvpy
