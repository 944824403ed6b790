#pragma once
// PkgReader and XarArchive: the installer-package view and the standalone XAR reader.

#include "binding.hpp"
#include "pelm/pkg.hpp"

namespace morvpy {

// A new PkgReader object owning `reader`, whatever byte source it reads (an in-memory copy of the
// package or a temporary file); FilesystemHandle.open_pkg makes its objects with it.
PyObject* to_python(PyResult, pelm::pkg::PkgReader reader);

}  // namespace morvpy
