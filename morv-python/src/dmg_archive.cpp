// DmgArchive: direct access to one disk image (partitions, statistics, run counts, extraction).

#include "binding.hpp"
#include "classes.hpp"
#include "dmg_archive.hpp"
#include "dmg_values.hpp"

namespace morvpy {

namespace {

constexpr const char* kName = "DmgArchive";
using Self = StatefulObject<udif::DmgArchive>;

PyTypeObject* g_type = nullptr;

PyObject* archive_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("DmgArchive.open()", args, nargs, kwnames, params, argv)) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        auto opened = without_gil([&] { return udif::DmgArchive::open(path); });
        if (!opened) return raise(morv::MorvError(std::move(opened.error())));
        PyTypeObject* type = type_DmgArchive();
        if (!type) return nullptr;
        return make_stateful(type, std::make_unique<udif::DmgArchive>(std::move(*opened)));
    });
}

// Runs a read-only query on an open archive under a shared borrow.
template <class F>
PyObject* query(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        auto* obj = as_stateful<udif::DmgArchive>(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_closed(kName);
        return body(*obj->inner);
    });
}

PyObject* get_stats(PyObject* self, void*) {
    return query(self, [](udif::DmgArchive& a) { return new_dmg_stats(a.stats()); });
}

PyObject* get_compression_info(PyObject* self, void*) {
    return query(self, [](udif::DmgArchive& a) { return new_compression_info(a.compression_info()); });
}

PyObject* get_partitions(PyObject* self, void*) {
    return query(self, [](udif::DmgArchive& a) { return to_py_list(a.partitions(), new_partition_info); });
}

PyObject* archive_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        auto* obj = as_stateful<udif::DmgArchive>(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        return PyUnicode_FromString(obj->inner ? "DmgArchive(open)" : "DmgArchive(closed)");
    });
}

std::vector<PyMethodDef> methods() {
    std::vector<PyMethodDef> m = {
        {"open", fastcall(archive_open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
         MORV_DOC("open(path)", "Open a DMG file.")},
        MORV_CONTEXT_METHODS(udif::DmgArchive),
    };
    for (const PyMethodDef& d : dmg_archive_extraction_methods()) m.push_back(d);
    m.push_back({nullptr});
    return m;
}

PyGetSetDef getset[] = {
    {"stats", get_stats, nullptr, "DMG statistics.", nullptr},
    {"compression_info", get_compression_info, nullptr, "Compression block counts by type.", nullptr},
    {"partitions", get_partitions, nullptr, "List partitions.", nullptr},
    {nullptr},
};

const char kDoc[] =
    "Lower-level DMG archive reader.\n"
    "\n"
    "Provides direct partition access, stats, and compression info.\n"
    "\n"
    "Use as a context manager::\n"
    "\n"
    "    with morv.DmgArchive.open(\"file.dmg\") as archive:\n"
    "        print(archive.stats)\n"
    "        data = archive.extract_partition(0)";

}  // namespace

PyTypeObject* type_DmgArchive() {
    return once_type(g_type, [] {
        static std::vector<PyMethodDef> table = methods();
        return make_stateful_type<udif::DmgArchive>(kName, kDoc, table.data(), getset, archive_repr);
    });
}

}  // namespace morvpy
