#pragma once
// The XarFile value class: one entry of a XAR table of contents.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pelm/toc.hpp"

namespace morvpy {

PyObject* new_xar_file(const pelm::toc::XarFile& entry);

}  // namespace morvpy
