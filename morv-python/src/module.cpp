// The _morv extension module: multi-phase initialisation, the exec step that registers exceptions,
// functions and classes, and __all__.

#include "binding.hpp"
#include "classes.hpp"
#include "error.hpp"
#include "module_names.hpp"

namespace morvpy {

// Registers one public name. `__all__` is fetched, or made as an empty list when the lookup fails.
// The name is appended, and only then is the attribute set. `value` is not stolen, because
// PyModule_AddObjectRef adds its own reference and the caller keeps its own. Any failure returns
// -1 with a Python error set.
int add_name(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        // The failed lookup left an AttributeError pending, and it has to be cleared before new
        // C-API calls.
        PyErr_Clear();
        all = PyList_New(0);
        // PyModule_AddObjectRef does not steal, so `all` still holds one owned reference on this
        // path, just as on the lookup path. That reference is released below.
        if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            return -1;
        }
    }
    PyObject* text = PyUnicode_FromString(name);
    // A failed PyUnicode_FromString already set MemoryError, so -1 is enough to report it.
    int rc = text ? PyList_Append(all, text) : -1;
    Py_XDECREF(text);
    Py_DECREF(all);
    if (rc < 0) return -1;
    return PyModule_AddObjectRef(module, name, value);
}

namespace {

// Maps a public class name to its type getter. A nullptr from the getter means it failed with an
// error set.
struct ClassEntry {
    const char* name;
    PyTypeObject* (*type)();
};

struct FunctionEntry {
    const char* name;
    PyMethodDef* (*def)();
};

// Runs as the Py_mod_exec slot. Exceptions go in first, then functions, then classes, so `__all__`
// lists them in that order.
int exec_module(PyObject* module) {
    return guarded([&]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_Format(PyExc_TypeError, "expected a module object, got %s", Py_TYPE(module)->tp_name);
            return -1;
        }
        // Types and exceptions are shared by the whole process, which sub-interpreters must not see.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError,
                            "_morv can only be imported in the main interpreter: its types are shared by the process");
            return -1;
        }
        if (register_exceptions(module) < 0) return -1;

        const FunctionEntry functions[] = {
            {"open", function_open},
            {"find_packages", function_find_packages},
            {"extract_pkg_payload", function_extract_pkg_payload},
        };
        for (const auto& f : functions) {
            // The module becomes each function's `self`. The new function is released after
            // add_name has taken its own reference.
            PyObject* fn = PyCFunction_NewEx(f.def(), module, nullptr);
            if (!fn) return -1;
            int rc = add_name(module, f.name, fn);
            Py_DECREF(fn);
            if (rc < 0) return -1;
        }

        const ClassEntry classes[] = {
            {"DmgPipeline", type_DmgPipeline},   {"FilesystemHandle", type_FilesystemHandle},
            {"DmgArchive", type_DmgArchive},     {"DmgBuilder", type_DmgBuilder},
            {"PkgReader", type_PkgReader},       {"XarArchive", type_XarArchive},
            {"Archive", type_Archive},           {"CpioBuilder", type_CpioBuilder},
            {"PbzxWriter", type_PbzxWriter},     {"HfsVolume", type_HfsVolume},
            {"ApfsVolume", type_ApfsVolume},     {"PartitionInfo", type_PartitionInfo},
            {"DirEntry", type_DirEntry},         {"FileStat", type_FileStat},
            {"VolumeInfo", type_VolumeInfo},     {"WalkEntry", type_WalkEntry},
            {"FileEntry", type_FileEntry},       {"CompressionInfo", type_CompressionInfo},
            {"DmgStats", type_DmgStats},         {"XarFile", type_XarFile},
            {"ChunkInfo", type_ChunkInfo},       {"ArchiveStats", type_ArchiveStats},
            {"ExtractStats", type_ExtractStats},
        };
        for (const auto& c : classes) {
            // The type pointer stays held by its getter's static cache, so no reference is dropped
            // after registering it.
            PyTypeObject* type = c.type();
            if (!type) return -1;
            if (add_name(module, c.name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
        }
        return 0;
    });
}

// Py_MOD_GIL_NOT_USED declares that the module needs no GIL on free-threaded builds. The zero
// entry ends the slot list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// A zero m_size means no per-module state, and m_methods is null because functions are added in
// exec_module. Passing slots makes this multi-phase initialisation.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_morv",
    "Python module for parsing Apple DMG disk images, HFS+/APFS filesystems,\n"
    "PKG installers, and PBZX/CPIO payloads.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace morvpy

// PyModuleDef_Init returns the definition itself. CPython then creates the module and calls the
// exec slot.
PyMODINIT_FUNC PyInit__morv() { return PyModuleDef_Init(&morvpy::module_def); }
