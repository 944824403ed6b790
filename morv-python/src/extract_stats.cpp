// ExtractStats: the four counters of an extraction.

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "extract_stats.hpp"

namespace morvpy {

namespace {

using common::ExtractStats;
using Fields = ValueFields<ExtractStats>;

// Each entry binds a Python attribute name to an ExtractStats member, so the class exposes exactly
// these four counters as read-only attributes in this order.
auto fields = Fields::table(Fields::field<&ExtractStats::files>("files"), Fields::field<&ExtractStats::dirs>("dirs"),
                            Fields::field<&ExtractStats::symlinks_skipped>("symlinks_skipped"),
                            Fields::field<&ExtractStats::bytes>("bytes"));

// All four counters appear, in field order. For example, files=3, dirs=1, symlinks_skipped=0 and
// bytes=4096 print as ExtractStats(files=3, dirs=1, symlinks_skipped=0, bytes=4096).
std::string repr(const ExtractStats& v) {
    return fmt::format("ExtractStats(files={}, dirs={}, symlinks_skipped={}, bytes={})", v.files, v.dirs,
                       v.symlinks_skipped, v.bytes);
}

using Stats = ValueClass<ExtractStats, "ExtractStats", repr, fields, "Statistics returned after extraction.">;

}  // namespace

PyTypeObject* type_ExtractStats() { return Stats::type(); }

// Every ExtractStats result reaches Python through Stats::wrap, so each one is an instance of the
// single type returned by type_ExtractStats.
PyObject* to_python(PyResult, const common::ExtractStats& stats) { return Stats::wrap(stats); }

}  // namespace morvpy
