// DmgArchive: direct access to one disk image (partitions, statistics, run counts, extraction).

#include "dmg_archive.hpp"

#include "dmg_values.hpp"

namespace morvpy {

namespace {

using udif::DmgArchive;
using Dmg = DmgArchiveClass;

// Filled by once_type on the first call of type_DmgArchive. Later calls return the same type.
PyTypeObject* g_type = nullptr;

}  // namespace

// Turns a DmgArchive result, such as the one returned by the static open, into a new Python
// DmgArchive object that owns the moved archive.
PyObject* to_python(PyResult, DmgArchive archive) { return Dmg::wrap(std::move(archive)); }

namespace {

// Built as a vector because the extraction methods arrive from another file as a span. The order
// is open, the context-manager pair, the extraction methods, then the {nullptr} entry that ends
// the table for CPython.
std::vector<PyMethodDef> methods() {
    std::vector<PyMethodDef> m = {
        Dmg::static_method<MORV_DOC("open(path)", "Open a DMG file."), Lock::Released>(
            [](const HostPath& path) { return DmgArchive::open(path.bytes); }),
        Dmg::enter(),
        Dmg::exit(),
    };
    for (const PyMethodDef& d : dmg_archive_extraction_methods()) m.push_back(d);
    m.push_back({nullptr});
    return m;
}

// Shared borrows let these reads run alongside one another, but they are refused while an
// extraction holds the archive exclusively.
PyGetSetDef getset[] = {
    Dmg::getter<Borrow::Shared>("stats", "DMG statistics.", [](const DmgArchive& a) { return a.stats(); }),
    Dmg::getter<Borrow::Shared>("compression_info", "Compression block counts by type.",
                                [](const DmgArchive& a) { return a.compression_info(); }),
    Dmg::getter<Borrow::Shared>("partitions", "List partitions.", [](const DmgArchive& a) { return a.partitions(); }),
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
        // Static, because the type keeps a pointer into this table for as long as the type exists.
        static std::vector<PyMethodDef> table = methods();
        return Dmg::make_type(kDoc, table.data(), getset, Dmg::repr());
    });
}

}  // namespace morvpy
