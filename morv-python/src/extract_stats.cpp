// ExtractStats: the four counters of an extraction.

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "extract_stats.hpp"

namespace morvpy {

namespace {

using common::ExtractStats;

PyGetSetDef fields[] = {
    value_field<ExtractStats>("files", [](const ExtractStats& v) { return to_py_u64(v.files); }),
    value_field<ExtractStats>("dirs", [](const ExtractStats& v) { return to_py_u64(v.dirs); }),
    value_field<ExtractStats>("symlinks_skipped", [](const ExtractStats& v) { return to_py_u64(v.symlinks_skipped); }),
    value_field<ExtractStats>("bytes", [](const ExtractStats& v) { return to_py_u64(v.bytes); }),
    {nullptr},
};

PyObject* repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const auto& v = value_of<ExtractStats>(self);
        return to_py(fmt::format("ExtractStats(files={}, dirs={}, symlinks_skipped={}, bytes={})", v.files, v.dirs,
                                 v.symlinks_skipped, v.bytes));
    });
}

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* type_ExtractStats() {
    return once_type(g_type, [] {
        return make_value_type<ExtractStats>("ExtractStats", "Statistics returned after extraction.", fields, repr);
    });
}

PyObject* to_python(PyResult, const common::ExtractStats& stats) { return make_value(type_ExtractStats(), stats); }

}  // namespace morvpy
