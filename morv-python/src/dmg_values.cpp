// Value classes of the disk-image layer: PartitionInfo, CompressionInfo, DmgStats.

#include <fmt/format.h>

#include "binding.hpp"
#include "common/text.hpp"
#include "classes.hpp"
#include "dmg_values.hpp"

namespace morvpy {

// The partition's kind as its text.
static PyObject* to_python(PyResult, udif::PartitionType type) { return to_python(udif::to_string(type)); }

namespace {

using udif::CompressionInfo;
using udif::DmgStats;
using udif::PartitionInfo;

using PartitionFields = ValueFields<PartitionInfo>;

// Maps PartitionInfo members to Python attribute names. Note that sector_count is exposed as
// "sectors".
auto partition_info_fields =
    PartitionFields::table(PartitionFields::field<&PartitionInfo::name>("name"),
                           PartitionFields::field<&PartitionInfo::id>("id"),
                           PartitionFields::field<&PartitionInfo::sector_count>("sectors"),
                           PartitionFields::field<&PartitionInfo::size>("size"),
                           PartitionFields::field<&PartitionInfo::compressed_size>("compressed_size"),
                           PartitionFields::field<&PartitionInfo::partition_type>("partition_type"));

// Shows four of the six fields. The partition type is shown as the text that udif::to_string
// gives.
std::string partition_info_repr(const PartitionInfo& v) {
    return fmt::format("PartitionInfo(name={}, id={}, size={}, type={})", quoted(v.name), v.id, v.size,
                       quoted(udif::to_string(v.partition_type)));
}

using CompressionFields = ValueFields<CompressionInfo>;

// Each count is exposed with a "_blocks" suffix, and zero_fill becomes "zero_fill_blocks".
auto compression_info_fields =
    CompressionFields::table(CompressionFields::field<&CompressionInfo::zero_fill>("zero_fill_blocks"),
                             CompressionFields::field<&CompressionInfo::raw>("raw_blocks"),
                             CompressionFields::field<&CompressionInfo::zlib>("zlib_blocks"),
                             CompressionFields::field<&CompressionInfo::bzip2>("bzip2_blocks"),
                             CompressionFields::field<&CompressionInfo::lzfse>("lzfse_blocks"),
                             CompressionFields::field<&CompressionInfo::xz>("xz_blocks"),
                             CompressionFields::field<&CompressionInfo::adc>("adc_blocks"));

// Lists six of the seven counts; the adc count is available only as the adc_blocks attribute.
std::string compression_info_repr(const CompressionInfo& v) {
    return fmt::format("CompressionInfo(zlib={}, bzip2={}, lzfse={}, xz={}, raw={}, zero={})", v.zlib, v.bzip2, v.lzfse,
                       v.xz, v.raw, v.zero_fill);
}

using StatsFields = ValueFields<DmgStatsValue>;

// The six stored figures are reached through two member pointers into the nested stats. The two
// computed figures are top-level members of DmgStatsValue.
auto dmg_stats_fields =
    StatsFields::table(StatsFields::field<&DmgStatsValue::stats, &DmgStats::version>("version"),
                       StatsFields::field<&DmgStatsValue::stats, &DmgStats::sector_count>("sector_count"),
                       StatsFields::field<&DmgStatsValue::stats, &DmgStats::partition_count>("partition_count"),
                       StatsFields::field<&DmgStatsValue::stats, &DmgStats::total_uncompressed>("total_uncompressed"),
                       StatsFields::field<&DmgStatsValue::stats, &DmgStats::total_compressed>("total_compressed"),
                       StatsFields::field<&DmgStatsValue::stats, &DmgStats::data_fork_length>("data_fork_length"),
                       StatsFields::field<&DmgStatsValue::compression_ratio>("compression_ratio"),
                       StatsFields::field<&DmgStatsValue::space_savings>("space_savings"));

// The ratio is printed with two decimals through common::two_decimals. For example, 0.25 is shown
// with two decimal places.
std::string dmg_stats_repr(const DmgStatsValue& v) {
    return fmt::format("DmgStats(partitions={}, uncompressed={}, compressed={}, ratio={})", v.stats.partition_count,
                       v.stats.total_uncompressed, v.stats.total_compressed, common::two_decimals(v.compression_ratio));
}

using PartitionInfoClass = ValueClass<PartitionInfo, "PartitionInfo", partition_info_repr, partition_info_fields>;
using CompressionInfoClass =
    ValueClass<CompressionInfo, "CompressionInfo", compression_info_repr, compression_info_fields>;
using DmgStatsClass = ValueClass<DmgStatsValue, "DmgStats", dmg_stats_repr, dmg_stats_fields>;

}  // namespace

PyTypeObject* type_PartitionInfo() { return PartitionInfoClass::type(); }
PyTypeObject* type_CompressionInfo() { return CompressionInfoClass::type(); }
PyTypeObject* type_DmgStats() { return DmgStatsClass::type(); }

// Both figures are computed once, here, so reading the attributes never recomputes them. For
// example, 250 compressed of 1000 uncompressed gives a ratio of 0.25 and savings of 75.0. With
// 1200 of 1000 the ratio is 1.2 and the savings are negative, about -20. When total_uncompressed
// is zero, the ratio keeps its starting value of 1.0 and no division is done.
DmgStatsValue dmg_stats_value(const udif::DmgStats& stats) {
    DmgStatsValue v{stats, 1.0, 0.0};
    if (stats.total_uncompressed != 0)
        v.compression_ratio =
            static_cast<double>(stats.total_compressed) / static_cast<double>(stats.total_uncompressed);
    // Runs in both cases, so an empty image gets savings of 0.0 from the default ratio.
    v.space_savings = (1.0 - v.compression_ratio) * 100.0;
    return v;
}

PyObject* to_python(PyResult, const udif::PartitionInfo& info) { return PartitionInfoClass::wrap(info); }
PyObject* to_python(PyResult, const udif::CompressionInfo& info) { return CompressionInfoClass::wrap(info); }
// Unlike the other two conversions, this one goes through dmg_stats_value, so the Python object
// carries the derived ratio and savings.
PyObject* to_python(PyResult, const udif::DmgStats& stats) { return DmgStatsClass::wrap(dmg_stats_value(stats)); }

}  // namespace morvpy
