#pragma once
// The XarFile value class: one entry of a XAR table of contents.

#include "binding.hpp"

#include "pelm/toc.hpp"

namespace morvpy {

PyObject* to_python(PyResult, const pelm::toc::XarFile& entry);

}  // namespace morvpy
