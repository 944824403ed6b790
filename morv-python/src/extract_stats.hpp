#pragma once
// The ExtractStats value class, returned by every extraction (cpio payloads, XAR archives, filesystem
// subtrees).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/extract_stats.hpp"

namespace morvpy {

PyObject* new_extract_stats(const common::ExtractStats& stats);

}  // namespace morvpy
