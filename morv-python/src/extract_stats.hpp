#pragma once
// The ExtractStats value class, returned by every extraction (cpio payloads, XAR archives, filesystem
// subtrees).

#include "binding.hpp"

#include "common/extract_stats.hpp"

namespace morvpy {

PyObject* to_python(PyResult, const common::ExtractStats& stats);

}  // namespace morvpy
