#pragma once
// Archive: a decompressed payload (from a PBZX file, a package component, or raw cpio bytes).

#include "binding.hpp"
#include "pbzx/archive.hpp"

namespace morvpy {

// A new Archive object owning `archive` (for PkgReader.payload and extract_pkg_payload).
PyObject* to_python(PyResult, pbzx::Archive archive);

}  // namespace morvpy
