#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "udif/archive.hpp"

namespace morvpy {

// DmgStats with the two figures computed when the object is made.
struct DmgStatsValue {
    udif::DmgStats stats;
    double compression_ratio;  // compressed / uncompressed, 1.0 for an empty image
    double space_savings;      // (1 - ratio) * 100
};

DmgStatsValue dmg_stats_value(const udif::DmgStats& stats);

PyObject* new_partition_info(const udif::PartitionInfo& info);
PyObject* new_compression_info(const udif::CompressionInfo& info);
PyObject* new_dmg_stats(const udif::DmgStats& stats);

}  // namespace morvpy
