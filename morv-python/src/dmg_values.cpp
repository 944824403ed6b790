// Value classes of the disk-image layer: PartitionInfo, CompressionInfo, DmgStats.

#include <fmt/format.h>

#include "binding.hpp"
#include "common/text.hpp"
#include "classes.hpp"
#include "dmg_values.hpp"

namespace morvpy {

namespace {

using udif::CompressionInfo;
using udif::PartitionInfo;

PyGetSetDef partition_info_fields[] = {
    value_field<PartitionInfo>("name", [](const PartitionInfo& v) { return to_py(v.name); }),
    value_field<PartitionInfo>("id", [](const PartitionInfo& v) { return to_py_i64(v.id); }),
    value_field<PartitionInfo>("sectors", [](const PartitionInfo& v) { return to_py_u64(v.sector_count); }),
    value_field<PartitionInfo>("size", [](const PartitionInfo& v) { return to_py_u64(v.size); }),
    value_field<PartitionInfo>("compressed_size", [](const PartitionInfo& v) { return to_py_u64(v.compressed_size); }),
    value_field<PartitionInfo>("partition_type",
                               [](const PartitionInfo& v) { return to_py(udif::to_string(v.partition_type)); }),
    {nullptr},
};

std::string partition_info_repr(const PartitionInfo& v) {
    return fmt::format("PartitionInfo(name={}, id={}, size={}, type={})", quoted(v.name), v.id, v.size,
                       quoted(udif::to_string(v.partition_type)));
}

PyGetSetDef compression_info_fields[] = {
    value_field<CompressionInfo>("zero_fill_blocks", [](const CompressionInfo& v) { return to_py_u64(v.zero_fill); }),
    value_field<CompressionInfo>("raw_blocks", [](const CompressionInfo& v) { return to_py_u64(v.raw); }),
    value_field<CompressionInfo>("zlib_blocks", [](const CompressionInfo& v) { return to_py_u64(v.zlib); }),
    value_field<CompressionInfo>("bzip2_blocks", [](const CompressionInfo& v) { return to_py_u64(v.bzip2); }),
    value_field<CompressionInfo>("lzfse_blocks", [](const CompressionInfo& v) { return to_py_u64(v.lzfse); }),
    value_field<CompressionInfo>("xz_blocks", [](const CompressionInfo& v) { return to_py_u64(v.xz); }),
    value_field<CompressionInfo>("adc_blocks", [](const CompressionInfo& v) { return to_py_u64(v.adc); }),
    {nullptr},
};

std::string compression_info_repr(const CompressionInfo& v) {
    return fmt::format("CompressionInfo(zlib={}, bzip2={}, lzfse={}, xz={}, raw={}, zero={})", v.zlib, v.bzip2, v.lzfse,
                       v.xz, v.raw, v.zero_fill);
}

PyGetSetDef dmg_stats_fields[] = {
    value_field<DmgStatsValue>("version", [](const DmgStatsValue& v) { return to_py_u64(v.stats.version); }),
    value_field<DmgStatsValue>("sector_count", [](const DmgStatsValue& v) { return to_py_u64(v.stats.sector_count); }),
    value_field<DmgStatsValue>("partition_count",
                               [](const DmgStatsValue& v) { return to_py_u64(v.stats.partition_count); }),
    value_field<DmgStatsValue>("total_uncompressed",
                               [](const DmgStatsValue& v) { return to_py_u64(v.stats.total_uncompressed); }),
    value_field<DmgStatsValue>("total_compressed",
                               [](const DmgStatsValue& v) { return to_py_u64(v.stats.total_compressed); }),
    value_field<DmgStatsValue>("data_fork_length",
                               [](const DmgStatsValue& v) { return to_py_u64(v.stats.data_fork_length); }),
    value_field<DmgStatsValue>("compression_ratio",
                               [](const DmgStatsValue& v) { return to_py_f64(v.compression_ratio); }),
    value_field<DmgStatsValue>("space_savings", [](const DmgStatsValue& v) { return to_py_f64(v.space_savings); }),
    {nullptr},
};

std::string dmg_stats_repr(const DmgStatsValue& v) {
    return fmt::format("DmgStats(partitions={}, uncompressed={}, compressed={}, ratio={})", v.stats.partition_count,
                       v.stats.total_uncompressed, v.stats.total_compressed, common::two_decimals(v.compression_ratio));
}

PyTypeObject* g_partition_info = nullptr;
PyTypeObject* g_compression_info = nullptr;
PyTypeObject* g_dmg_stats = nullptr;

}  // namespace

PyTypeObject* type_PartitionInfo() {
    return once_type(g_partition_info, [] {
        return make_value_type<PartitionInfo>("PartitionInfo", nullptr, partition_info_fields,
                                              value_repr<PartitionInfo, partition_info_repr>);
    });
}

PyTypeObject* type_CompressionInfo() {
    return once_type(g_compression_info, [] {
        return make_value_type<CompressionInfo>("CompressionInfo", nullptr, compression_info_fields,
                                                value_repr<CompressionInfo, compression_info_repr>);
    });
}

PyTypeObject* type_DmgStats() {
    return once_type(g_dmg_stats, [] {
        return make_value_type<DmgStatsValue>("DmgStats", nullptr, dmg_stats_fields,
                                              value_repr<DmgStatsValue, dmg_stats_repr>);
    });
}

DmgStatsValue dmg_stats_value(const udif::DmgStats& stats) {
    DmgStatsValue v{stats, 1.0, 0.0};
    if (stats.total_uncompressed != 0)
        v.compression_ratio =
            static_cast<double>(stats.total_compressed) / static_cast<double>(stats.total_uncompressed);
    v.space_savings = (1.0 - v.compression_ratio) * 100.0;
    return v;
}

PyObject* to_python(PyResult, const udif::PartitionInfo& info) { return make_value(type_PartitionInfo(), info); }

PyObject* to_python(PyResult, const udif::CompressionInfo& info) { return make_value(type_CompressionInfo(), info); }

PyObject* to_python(PyResult, const udif::DmgStats& stats) {
    return make_value(type_DmgStats(), dmg_stats_value(stats));
}

}  // namespace morvpy
