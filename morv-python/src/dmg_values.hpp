#pragma once

#include "binding.hpp"

#include "udif/archive.hpp"

namespace morvpy {

// DmgStats with the two figures computed when the object is made.
struct DmgStatsValue {
    udif::DmgStats stats;
    double compression_ratio;  // compressed / uncompressed, 1.0 for an empty image
    double space_savings;      // (1 - ratio) * 100
};

DmgStatsValue dmg_stats_value(const udif::DmgStats& stats);

PyObject* to_python(PyResult, const udif::PartitionInfo& info);
PyObject* to_python(PyResult, const udif::CompressionInfo& info);
PyObject* to_python(PyResult, const udif::DmgStats& stats);

}  // namespace morvpy
