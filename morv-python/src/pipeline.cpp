// DmgPipeline, FilesystemHandle and the module functions open, find_packages and extract_pkg_payload:
// the main road from a disk image to its filesystem, packages and payloads.

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "dmg_values.hpp"
#include "extract_stats.hpp"
#include "fs_values.hpp"
#include "morv/pipeline.hpp"
#include "payload_archive.hpp"
#include "pkg.hpp"

namespace morvpy {

namespace {

using morv::pipeline::DmgPipeline;
using morv::pipeline::FilesystemHandle;

constexpr const char* kPipeline = "DmgPipeline";
constexpr const char* kHandle = "FilesystemHandle";

PyTypeObject* g_pipeline = nullptr;
PyTypeObject* g_handle = nullptr;

template <class T>
PyObject* fail(morv::Result<T>& r) {
    return raise(r.error());
}

PyObject* open_pipeline(const std::string& path) {
    auto opened = without_gil([&] { return DmgPipeline::open(path); });
    if (!opened) return fail(opened);
    PyTypeObject* type = type_DmgPipeline();
    if (!type) return nullptr;
    return make_stateful(type, std::make_unique<DmgPipeline>(std::move(*opened)));
}

// ---------------------------------------------------------------------------------------------------
// DmgPipeline

PyObject* pipeline_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args_tuple("DmgPipeline()", args, kwargs, params, argv)) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        return open_pipeline(path);
    });
}

PyObject* pipeline_partitions(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        auto* obj = as_stateful<DmgPipeline>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_closed(kPipeline);
        return to_py_list(obj->inner->partitions(), new_partition_info);
    });
}

PyObject* new_handle(FilesystemHandle handle) {
    PyTypeObject* type = type_FilesystemHandle();
    if (!type) return nullptr;
    return make_stateful(type, std::make_unique<FilesystemHandle>(std::move(handle)));
}

PyObject* pipeline_filesystem(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"mode", false}};
        PyObject* argv[1];
        if (!match_args("DmgPipeline.filesystem()", args, nargs, kwnames, params, argv)) return nullptr;
        auto* obj = as_stateful<DmgPipeline>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        bool in_memory = false;
        if (argv[0] && argv[0] != Py_None) {
            std::string mode;
            if (!convert_str(argv[0], "mode", mode)) return nullptr;
            if (mode == "in_memory") in_memory = true;
            else if (mode != "temp_file") {
                PyErr_SetString(PyExc_ValueError,
                                fmt::format("invalid mode {}: expected 'temp_file' or 'in_memory'", quoted(mode)).c_str());
                return nullptr;
            }
        }
        InnerLease<DmgPipeline> lease(obj);
        if (!lease) return raise_closed(kPipeline);
        auto handle = without_gil([&] { return lease->open_filesystem_with_mode(in_memory); });
        if (!handle) return fail(handle);
        return new_handle(std::move(*handle));
    });
}

PyObject* pipeline_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        auto* obj = as_stateful<DmgPipeline>(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        return PyUnicode_FromString(obj->inner ? "DmgPipeline(open)" : "DmgPipeline(closed)");
    });
}

PyMethodDef pipeline_methods[] = {
    MORV_CONTEXT_METHODS(DmgPipeline),
    {"filesystem", fastcall(pipeline_filesystem), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("filesystem($self, mode=None)",
              "Open the filesystem (auto-detects HFS+/APFS).\n"
              "\n"
              "Args:\n"
              "    mode: Extraction mode - \"temp_file\" (default) or \"in_memory\".")},
    {nullptr},
};

PyGetSetDef pipeline_getset[] = {
    {"partitions", pipeline_partitions, nullptr, "List partitions in the DMG.", nullptr},
    {nullptr},
};

const char kPipelineDoc[] = MORV_DOC("DmgPipeline(path)",
                                     "High-level pipeline for reading DMG files.\n"
                                     "\n"
                                     "Use as a context manager::\n"
                                     "\n"
                                     "    with morv.open(\"installer.dmg\") as dmg:\n"
                                     "        for p in dmg.partitions:\n"
                                     "            print(p.name, p.size)\n"
                                     "        with dmg.filesystem() as fs:\n"
                                     "            for entry in fs.list_directory(\"/\"):\n"
                                     "                print(entry.name)");

// ---------------------------------------------------------------------------------------------------
// FilesystemHandle

StatefulObject<FilesystemHandle>* handle_of(PyObject* self) { return as_stateful<FilesystemHandle>(self); }

// A call with text arguments, run with the lock held under an exclusive borrow.
template <std::size_t N, class Body>
PyObject* handle_call(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, const Param (&params)[N], Body&& body) {
    return guarded([&]() -> PyObject* {
        PyObject* argv[N];
        if (!match_args(function, args, nargs, kwnames, params, argv)) return nullptr;
        auto* obj = handle_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string texts[N];
        for (std::size_t i = 0; i < N; ++i)
            if (!convert_str(argv[i], params[i].name, texts[i])) return nullptr;
        if (!obj->inner) return raise_closed(kHandle);
        return body(obj, texts);
    });
}

// The same for the lock-released calls: the handle is moved out while the library works.
template <std::size_t N, class Work, class Convert>
PyObject* handle_released(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const Param (&params)[N], Work&& work, Convert&& convert) {
    return handle_call(function, self, args, nargs, kwnames, params,
                       [&](StatefulObject<FilesystemHandle>* obj, std::string* texts) -> PyObject* {
                           InnerLease<FilesystemHandle> lease(obj);
                           auto result = without_gil([&] { return work(*lease, texts); });
                           if (!result) return fail(result);
                           return convert(*result);
                       });
}

const Param kPathParam[] = {{"path"}};

PyObject* handle_fs_type(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        auto* obj = handle_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_closed(kHandle);
        return to_py(fs_type_text(obj->inner->fs_type()));
    });
}

PyObject* handle_volume_info(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        auto* obj = handle_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_closed(kHandle);
        return new_volume_info(obj->inner->volume_info());
    });
}

PyObject* handle_list_directory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return handle_call("FilesystemHandle.list_directory()", self, args, nargs, kwnames, kPathParam,
                       [](auto* obj, std::string* texts) -> PyObject* {
                           auto r = obj->inner->list_directory(texts[0]);
                           if (!r) return fail(r);
                           return to_py_list(*r, new_dir_entry);
                       });
}

PyObject* handle_stat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return handle_call("FilesystemHandle.stat()", self, args, nargs, kwnames, kPathParam,
                       [](auto* obj, std::string* texts) -> PyObject* {
                           auto r = obj->inner->stat(texts[0]);
                           if (!r) return fail(r);
                           return new_file_stat(*r);
                       });
}

PyObject* handle_exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return handle_call("FilesystemHandle.exists()", self, args, nargs, kwnames, kPathParam,
                       [](auto* obj, std::string* texts) -> PyObject* {
                           auto r = obj->inner->exists(texts[0]);
                           if (!r) return fail(r);
                           return to_py_bool(*r);
                       });
}

PyObject* handle_read_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return handle_released(
        "FilesystemHandle.read_file()", self, args, nargs, kwnames, kPathParam,
        [](FilesystemHandle& fs, std::string* texts) { return fs.read_file(texts[0]); },
        [](const std::vector<std::uint8_t>& bytes) { return to_py_bytes(bytes); });
}

PyObject* handle_walk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param none[1] = {{"", false}};
    return guarded([&]() -> PyObject* {
        if (!match_args("FilesystemHandle.walk()", args, nargs, kwnames, std::span<const Param>(none, 0), nullptr))
            return nullptr;
        auto* obj = handle_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        InnerLease<FilesystemHandle> lease(obj);
        if (!lease) return raise_closed(kHandle);
        auto r = without_gil([&] { return lease->walk(); });
        if (!r) return fail(r);
        return to_py_list(*r, new_walk_entry);
    });
}

PyObject* handle_extract_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"dest"}};
    return handle_released(
        "FilesystemHandle.extract_all()", self, args, nargs, kwnames, params,
        [](FilesystemHandle& fs, std::string* texts) { return fs.extract_path("/", texts[0]); },
        [](const common::ExtractStats& s) { return new_extract_stats(s); });
}

PyObject* handle_extract_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"base_path"}, {"dest"}};
    return handle_released(
        "FilesystemHandle.extract_path()", self, args, nargs, kwnames, params,
        [](FilesystemHandle& fs, std::string* texts) { return fs.extract_path(texts[0], texts[1]); },
        [](const common::ExtractStats& s) { return new_extract_stats(s); });
}

PyObject* handle_open_pkg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"pkg_path"}, {"streaming", false}};
        PyObject* argv[2];
        if (!match_args("FilesystemHandle.open_pkg()", args, nargs, kwnames, params, argv)) return nullptr;
        auto* obj = handle_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "pkg_path", path)) return nullptr;
        bool streaming = false;
        if (argv[1] && !convert_bool(argv[1], "streaming", streaming)) return nullptr;
        InnerLease<FilesystemHandle> lease(obj);
        if (!lease) return raise_closed(kHandle);
        auto r = without_gil([&] { return streaming ? lease->open_pkg_streaming(path) : lease->open_pkg(path); });
        if (!r) return fail(r);
        return new_pkg_reader(std::move(*r));
    });
}

PyObject* handle_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        auto* obj = handle_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return PyUnicode_FromString("FilesystemHandle(closed)");
        return to_py(fmt::format("FilesystemHandle({}, open)", morv::to_string(obj->inner->fs_type())));
    });
}

#define MORV_METHOD(name, fn, sig, doc) {name, fastcall(fn), METH_FASTCALL | METH_KEYWORDS, MORV_DOC(sig, doc)}

PyMethodDef handle_methods[] = {
    MORV_CONTEXT_METHODS(FilesystemHandle),
    MORV_METHOD("list_directory", handle_list_directory, "list_directory($self, path)", "List entries in a directory."),
    MORV_METHOD("read_file", handle_read_file, "read_file($self, path)", "Read a file into bytes."),
    MORV_METHOD("stat", handle_stat, "stat($self, path)", "Get file metadata."),
    MORV_METHOD("walk", handle_walk, "walk($self)", "Walk all entries in the filesystem."),
    MORV_METHOD("exists", handle_exists, "exists($self, path)", "Check if a path exists."),
    MORV_METHOD("extract_all", handle_extract_all, "extract_all($self, dest)", "Extract all files to a directory on disk."),
    MORV_METHOD("extract_path", handle_extract_path, "extract_path($self, base_path, dest)",
                "Extract files under a base path to a directory on disk.\n"
                "The base prefix is stripped from output paths."),
    MORV_METHOD("open_pkg", handle_open_pkg, "open_pkg($self, pkg_path, streaming=False)",
                "Open a .pkg file from the filesystem.\n"
                "\n"
                "Args:\n"
                "    pkg_path: Path to the .pkg file within the filesystem.\n"
                "    streaming: If True, stream to temp file (lower memory). Default False."),
    {nullptr},
};

PyGetSetDef handle_getset[] = {
    {"fs_type", handle_fs_type, nullptr, "The filesystem type: \"hfsplus\" or \"apfs\".", nullptr},
    {"volume_info", handle_volume_info, nullptr, "Volume metadata.", nullptr},
    {nullptr},
};

const char kHandleDoc[] =
    "Handle to an opened filesystem (HFS+ or APFS).\n"
    "\n"
    "Use as a context manager::\n"
    "\n"
    "    with dmg.filesystem() as fs:\n"
    "        for entry in fs.list_directory(\"/\"):\n"
    "            print(entry.name)";

// ---------------------------------------------------------------------------------------------------
// Module functions

PyObject* fn_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("open()", args, nargs, kwnames, params, argv)) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        return open_pipeline(path);
    });
}

PyObject* fn_find_packages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("find_packages()", args, nargs, kwnames, params, argv)) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        auto r = morv::pipeline::find_packages(path);
        if (!r) return fail(r);
        return to_py_list(*r, [](const std::string& p) { return to_py(p); });
    });
}

PyObject* fn_extract_pkg_payload(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"dmg_path"}, {"pkg_path"}, {"component"}};
        PyObject* argv[3];
        if (!match_args("extract_pkg_payload()", args, nargs, kwnames, params, argv)) return nullptr;
        std::string texts[3];
        for (int i = 0; i < 3; ++i)
            if (!convert_str(argv[i], params[i].name, texts[i])) return nullptr;
        auto r = morv::pipeline::extract_pkg_payload(texts[0], texts[1], texts[2]);
        if (!r) return fail(r);
        return new_archive(std::move(*r));
    });
}

PyMethodDef open_def = {"open", fastcall(fn_open), METH_FASTCALL | METH_KEYWORDS,
                        MORV_DOC("open(path)",
                                 "Open a DMG file for reading. Use as a context manager.\n"
                                 "\n"
                                 "Args:\n"
                                 "    path: Path to the DMG file.\n"
                                 "\n"
                                 "Returns:\n"
                                 "    A DmgPipeline instance.")};

PyMethodDef find_packages_def = {"find_packages", fastcall(fn_find_packages), METH_FASTCALL | METH_KEYWORDS,
                                 MORV_DOC("find_packages(path)",
                                          "Find all .pkg files inside a DMG.\n"
                                          "\n"
                                          "Args:\n"
                                          "    path: Path to the DMG file.\n"
                                          "\n"
                                          "Returns:\n"
                                          "    List of package file paths found in the DMG.")};

PyMethodDef extract_pkg_payload_def = {
    "extract_pkg_payload", fastcall(fn_extract_pkg_payload), METH_FASTCALL | METH_KEYWORDS,
    MORV_DOC("extract_pkg_payload(dmg_path, pkg_path, component)",
             "Extract a PKG payload from a DMG in one call.\n"
             "\n"
             "Args:\n"
             "    dmg_path: Path to the DMG file.\n"
             "    pkg_path: Path to the .pkg file inside the DMG filesystem.\n"
             "    component: Component name within the package.\n"
             "\n"
             "Returns:\n"
             "    An Archive instance for reading the payload contents.")};

}  // namespace

PyTypeObject* type_DmgPipeline() {
    return once_type(g_pipeline, [] {
        return make_stateful_type<DmgPipeline>(kPipeline, kPipelineDoc, pipeline_methods, pipeline_getset,
                                               pipeline_repr, nullptr, pipeline_new);
    });
}

PyTypeObject* type_FilesystemHandle() {
    return once_type(g_handle, [] {
        return make_stateful_type<FilesystemHandle>(kHandle, kHandleDoc, handle_methods, handle_getset, handle_repr);
    });
}

PyMethodDef* function_open() { return &open_def; }
PyMethodDef* function_find_packages() { return &find_packages_def; }
PyMethodDef* function_extract_pkg_payload() { return &extract_pkg_payload_def; }

}  // namespace morvpy
