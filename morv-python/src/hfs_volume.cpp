// HfsVolume: the standalone HFS+/HFSX reader over a raw partition image. Every call runs with the
// interpreter lock held and the object borrowed exclusively.

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "common/byte_source.hpp"
#include "fs_values.hpp"
#include "hfsplus/catalog.hpp"
#include "hfsplus/volume.hpp"
#include "morv/fs_convert.hpp"

namespace morvpy {

namespace {

constexpr const char* kName = "HfsVolume";
using Inner = hfsplus::HfsVolume;
using Self = StatefulObject<Inner>;

PyTypeObject* g_type = nullptr;

PyObject* raise_hfs(hfsplus::HfsPlusError error) { return raise(morv::MorvError(std::move(error))); }

PyObject* volume_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("HfsVolume.open()", args, nargs, kwnames, params, argv)) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        auto file = common::FileSource::open(path);
        if (!file) return raise(morv::MorvError::io(std::move(file.error())));
        auto volume = hfsplus::HfsVolume::open(std::unique_ptr<common::ByteSource>(std::move(*file)));
        if (!volume) return raise_hfs(std::move(volume.error()));
        PyTypeObject* type = type_HfsVolume();
        if (!type) return nullptr;
        return make_stateful(type, std::make_unique<Inner>(std::move(*volume)));
    });
}

// The shape every path-taking method shares: match `path`, borrow exclusively, convert, check closed, run.
template <class F>
PyObject* with_path(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    F&& body) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args(function, args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = as_stateful<Inner>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        if (!obj->inner) return raise_closed(kName);
        return body(*obj->inner, path);
    });
}

PyObject* list_directory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_path("HfsVolume.list_directory()", self, args, nargs, kwnames,
                     [](const Inner& volume, const std::string& path) -> PyObject* {
                         auto entries = volume.list_directory(path);
                         if (!entries) return raise_hfs(std::move(entries.error()));
                         return to_py_list(*entries, [](const hfsplus::DirEntry& e) {
                             return new_dir_entry(morv::to_fs(e));
                         });
                     });
}

PyObject* read_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_path("HfsVolume.read_file()", self, args, nargs, kwnames,
                     [](const Inner& volume, const std::string& path) -> PyObject* {
                         auto bytes = volume.read_file(path);
                         if (!bytes) return raise_hfs(std::move(bytes.error()));
                         return to_py_bytes(*bytes);
                     });
}

PyObject* stat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_path("HfsVolume.stat()", self, args, nargs, kwnames,
                     [](const Inner& volume, const std::string& path) -> PyObject* {
                         auto st = volume.stat(path);
                         if (!st) return raise_hfs(std::move(st.error()));
                         return new_file_stat(morv::to_fs(*st));
                     });
}

PyObject* exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_path("HfsVolume.exists()", self, args, nargs, kwnames,
                     [](const Inner& volume, const std::string& path) -> PyObject* {
                         auto found = volume.exists(path);
                         if (!found) return raise_hfs(std::move(found.error()));
                         return to_py_bool(*found);
                     });
}

PyObject* walk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        if (!match_args("HfsVolume.walk()", args, nargs, kwnames, {}, nullptr)) return nullptr;
        Self* obj = as_stateful<Inner>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_closed(kName);
        auto entries = obj->inner->walk();
        if (!entries) return raise_hfs(std::move(entries.error()));
        return to_py_list(*entries, [](const hfsplus::WalkEntry& w) { return new_walk_entry(morv::to_fs(w)); });
    });
}

PyObject* volume_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Self* obj = as_stateful<Inner>(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        return PyUnicode_FromString(obj->inner ? "HfsVolume(open)" : "HfsVolume(closed)");
    });
}

PyMethodDef methods[] = {
    {"open", fastcall(volume_open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     MORV_DOC("open(path)", "Open an HFS+ volume from a raw partition image.")},
    MORV_CONTEXT_METHODS(Inner),
    {"list_directory", fastcall(list_directory), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("list_directory($self, path)", "List entries in a directory.")},
    {"read_file", fastcall(read_file), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("read_file($self, path)", "Read a file into bytes.")},
    {"stat", fastcall(stat), METH_FASTCALL | METH_KEYWORDS, MORV_DOC("stat($self, path)", "Get file metadata.")},
    {"walk", fastcall(walk), METH_FASTCALL | METH_KEYWORDS, MORV_DOC("walk($self)", "Walk all entries in the volume.")},
    {"exists", fastcall(exists), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("exists($self, path)", "Check if a path exists.")},
    {nullptr},
};

const char kDoc[] =
    "Standalone HFS+ volume reader for raw partition images.\n"
    "\n"
    "Use as a context manager::\n"
    "\n"
    "    with morv.HfsVolume.open(\"/path/to/partition.img\") as vol:\n"
    "        for entry in vol.list_directory(\"/\"):\n"
    "            print(entry.name)\n"
    "        data = vol.read_file(\"/some/file\")";

}  // namespace

PyTypeObject* type_HfsVolume() {
    return once_type(g_type, [] { return make_stateful_type<Inner>(kName, kDoc, methods, nullptr, volume_repr); });
}

}  // namespace morvpy
