// Archive: listing, single-file reads and extraction of a decompressed payload.

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "extract_stats.hpp"
#include "payload_archive.hpp"
#include "payload_values.hpp"

namespace morvpy {

namespace {

constexpr const char* kName = "Archive";
using Inner = pbzx::Archive;

PyTypeObject* g_type = nullptr;

StatefulObject<Inner>* self_of(PyObject* self) { return as_stateful<Inner>(self); }

PyObject* wrap(pbzx::Archive archive) { return new_archive(std::move(archive)); }

PyObject* archive_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("Archive.open()", args, nargs, kwnames, params, argv)) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        auto opened = without_gil([&] { return pbzx::Archive::open(path); });
        if (!opened) return raise(morv::MorvError(std::move(opened.error())));
        return wrap(std::move(*opened));
    });
}

PyObject* archive_from_cpio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"data"}};
        PyObject* argv[1];
        if (!match_args("Archive.from_cpio()", args, nargs, kwnames, params, argv)) return nullptr;
        std::string_view data;
        if (!convert_bytes(argv[0], "data", data)) return nullptr;
        return wrap(pbzx::Archive::from_cpio(
            std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    });
}

// A read-only call under a shared borrow; `convert` runs before the closed check.
template <class Convert, class Body>
PyObject* shared_call(PyObject* self, Convert&& convert, Body&& body) {
    auto* obj = self_of(self);
    SharedBorrow borrow(obj->borrow);
    if (!borrow) return nullptr;
    if (!convert()) return nullptr;
    if (!obj->inner) return raise_closed(kName);
    return body(*obj->inner);
}

PyObject* archive_list(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        return shared_call(self, [] { return true; }, [](Inner& a) {
            return convert_result(a.list(), [](const std::vector<pbzx::FileEntry>& entries) {
                return to_py_list(entries, new_file_entry);
            });
        });
    });
}

PyObject* archive_extract_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("Archive.extract_file()", args, nargs, kwnames, params, argv)) return nullptr;
        std::string path;
        return shared_call(self, [&] { return convert_str(argv[0], "path", path); }, [&](Inner& a) {
            return convert_result(a.extract_file(path), [](const std::vector<std::uint8_t>& data) {
                return to_py_bytes(data);
            });
        });
    });
}

// Both extraction calls: the archive leaves its slot for the run, with the interpreter lock released.
PyObject* extract(PyObject* self, const std::string& base, const std::string& dest) {
    auto* obj = self_of(self);
    InnerLease<Inner> lease(obj);
    if (!lease) return raise_closed(kName);
    auto stats = without_gil([&] { return (*lease).extract_path(base, dest); });
    return convert_result(std::move(stats), [](const common::ExtractStats& s) { return new_extract_stats(s); });
}

PyObject* archive_extract_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"dest"}};
        PyObject* argv[1];
        if (!match_args("Archive.extract_all()", args, nargs, kwnames, params, argv)) return nullptr;
        ExclusiveBorrow borrow(self_of(self)->borrow);
        if (!borrow) return nullptr;
        std::string dest;
        if (!convert_str(argv[0], "dest", dest)) return nullptr;
        return extract(self, "/", dest);
    });
}

PyObject* archive_extract_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"base_path"}, {"dest"}};
        PyObject* argv[2];
        if (!match_args("Archive.extract_path()", args, nargs, kwnames, params, argv)) return nullptr;
        ExclusiveBorrow borrow(self_of(self)->borrow);
        if (!borrow) return nullptr;
        std::string base, dest;
        if (!convert_str(argv[0], "base_path", base) || !convert_str(argv[1], "dest", dest)) return nullptr;
        return extract(self, base, dest);
    });
}

PyObject* archive_cpio_data(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        return shared_call(self, [] { return true; }, [](Inner& a) { return to_py_bytes(a.data()); });
    });
}

PyObject* get_decompressed_size(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        return shared_call(self, [] { return true; }, [](Inner& a) { return to_py_u64(a.decompressed_size()); });
    });
}

PyObject* archive_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        auto* obj = self_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return PyUnicode_FromString("Archive(closed)");
        return to_py(fmt::format("Archive(size={})", obj->inner->decompressed_size()));
    });
}

PyMethodDef methods[] = {
    {"open", fastcall(archive_open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     MORV_DOC("open(path)", "Open a PBZX file from disk.")},
    {"from_cpio", fastcall(archive_from_cpio), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     MORV_DOC("from_cpio(data)", "Create an Archive from raw CPIO data.")},
    {"__enter__", reinterpret_cast<PyCFunction>(stateful_enter<Inner>), METH_NOARGS, MORV_DOC("__enter__($self)", "")},
    {"__exit__", fastcall(stateful_exit<Inner>), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)", "")},
    {"list", archive_list, METH_NOARGS, MORV_DOC("list($self)", "List all file entries in the archive.")},
    {"extract_file", fastcall(archive_extract_file), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("extract_file($self, path)", "Extract a single file by path, returning its contents as bytes.")},
    {"extract_all", fastcall(archive_extract_all), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("extract_all($self, dest)", "Extract all files to a directory on disk.")},
    {"extract_path", fastcall(archive_extract_path), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("extract_path($self, base_path, dest)",
              "Extract files under a base path to a directory on disk.\nThe base prefix is stripped from output paths.")},
    {"cpio_data", archive_cpio_data, METH_NOARGS, MORV_DOC("cpio_data($self)", "Get the raw decompressed CPIO data.")},
    {nullptr},
};

PyGetSetDef getset[] = {
    {"decompressed_size", get_decompressed_size, nullptr, "Size of the decompressed CPIO data.", nullptr},
    {nullptr},
};

const char kDoc[] =
    "PBZX/CPIO payload archive.\n"
    "\n"
    "Provides access to the decompressed CPIO contents of a PBZX payload.\n"
    "\n"
    "Use as a context manager::\n"
    "\n"
    "    with pkg.payload(\"component.pkg\") as payload:\n"
    "        for f in payload.list():\n"
    "            print(f.path, f.size)\n"
    "        data = payload.extract_file(\"./usr/bin/tool\")";

}  // namespace

PyTypeObject* type_Archive() {
    return once_type(g_type, [] { return make_stateful_type<Inner>(kName, kDoc, methods, getset, archive_repr); });
}

PyObject* new_archive(pbzx::Archive archive) {
    PyTypeObject* type = type_Archive();
    if (!type) return nullptr;
    return make_stateful(type, std::make_unique<pbzx::Archive>(std::move(archive)));
}

}  // namespace morvpy
