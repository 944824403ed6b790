// DmgPipeline, FilesystemHandle and the module functions open, find_packages and extract_pkg_payload:
// the main road from a disk image to its filesystem, packages and payloads.

#include <fmt/format.h>

#include "binding.hpp"
#include "bytes_result.hpp"
#include "classes.hpp"
#include "dmg_values.hpp"
#include "extract_stats.hpp"
#include "fs_values.hpp"
#include "morv/pipeline.hpp"
#include "payload_archive.hpp"
#include "pkg.hpp"

namespace morvpy {

using morv::pipeline::DmgPipeline;
using morv::pipeline::FilesystemHandle;

// The `mode` of DmgPipeline.filesystem: where the partition is decoded to. A bad text is a value error,
// raised before the closed check like every argument check.
struct FilesystemMode {
    // False is temp_file mode, which is what an omitted or None `mode` gives.
    bool in_memory = false;
};

// `required` is false, so callers may leave `mode` out, and convert then sees a null object.
template <>
struct Arg<FilesystemMode> {
    static constexpr bool required = false;
    static bool convert(PyObject* obj, const char* name, FilesystemMode& out) {
        // A missing argument and None both keep the temp_file default.
        if (!obj || obj == Py_None) return true;
        std::string mode;
        // A non-string fails here with the error that convert_str set.
        if (!convert_str(obj, name, mode)) return false;
        // Only two texts are accepted. "in_memory" sets the flag and "temp_file" leaves it false.
        // Anything else, such as "disk", raises ValueError naming the quoted text.
        if (mode == "in_memory") out.in_memory = true;
        else if (mode != "temp_file") {
            PyErr_SetString(PyExc_ValueError,
                            fmt::format("invalid mode {}: expected 'temp_file' or 'in_memory'", quoted(mode)).c_str());
            return false;
        }
        return true;
    }
};

namespace {

using Pipeline = Class<DmgPipeline, "DmgPipeline", type_DmgPipeline>;
using Handle = Class<FilesystemHandle, "FilesystemHandle", type_FilesystemHandle>;

// One cached type object per class, each filled on the first call to its getter.
PyTypeObject* g_pipeline = nullptr;
PyTypeObject* g_handle = nullptr;

}  // namespace

// Both overloads move the value into a new Python object of its class.
PyObject* to_python(PyResult, DmgPipeline pipeline) { return Pipeline::wrap(std::move(pipeline)); }
PyObject* to_python(PyResult, FilesystemHandle handle) { return Handle::wrap(std::move(handle)); }

// Each found path is converted with the filesystem type it came from, so the Python text follows
// that filesystem's spelling of names.
PyObject* to_python(PyResult, const morv::pipeline::FoundPackages& found) {
    return to_py_list(found.paths, [&](const std::string& path) { return name_to_py(path, found.fs_type); });
}

namespace {

// ---------------------------------------------------------------------------------------------------
// DmgPipeline

constexpr char kPipelineDoc[] = MORV_DOC("DmgPipeline(path)",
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

// filesystem decodes a partition, so it runs with the lock released and the pipeline borrowed
// exclusively.
PyMethodDef pipeline_methods[] = {
    Pipeline::enter(),
    Pipeline::exit(),
    Pipeline::method<MORV_DOC("filesystem($self, mode=None)",
                              "Open the filesystem (auto-detects HFS+/APFS).\n"
                              "\n"
                              "Args:\n"
                              "    mode: Extraction mode - \"temp_file\" (default) or \"in_memory\"."),
                     Borrow::Exclusive, Lock::Released>(
        [](DmgPipeline& dmg, FilesystemMode mode) { return dmg.open_filesystem_with_mode(mode.in_memory); }),
    {nullptr},
};

// partitions is a property and not a method, and it still takes an exclusive borrow of the
// pipeline.
PyGetSetDef pipeline_getset[] = {
    Pipeline::getter<Borrow::Exclusive>("partitions", "List partitions in the DMG.",
                                        [](const DmgPipeline& dmg) { return dmg.partitions(); }),
    {nullptr},
};

// ---------------------------------------------------------------------------------------------------
// FilesystemHandle

PyMethodDef handle_methods[] = {
    Handle::enter(),
    Handle::exit(),
    Handle::method<MORV_DOC("list_directory($self, path)", "List entries in a directory."), Borrow::Exclusive>(
        [](const FilesystemHandle& fs, const VolumePath& path) { return fs.list_directory(path.on(fs.fs_type())); }),
    // Resolved with the lock released, sized from the record, then read into the bytes object in place.
    Handle::method<MORV_DOC("read_file($self, path)", "Read a file into bytes."), Borrow::Exclusive,
                   Lock::ReleasedInSteps>([](FilesystemHandle& fs, const VolumePath& spelled) -> PyObject* {
        // The same Python path is spelled differently depending on whether the volume is HFS+ or
        // APFS, so it is converted for this handle's type.
        const std::string_view path = spelled.on(fs.fs_type());
        // Only the lookup runs here without the interpreter lock. The read below is handled in its
        // own steps by read_into_bytes.
        auto file = without_gil([&] { return fs.open_file(path); });
        // A failed lookup is raised, and raise's return value is handed back as the method's
        // result.
        if (!file) return raise(file.error());
        // The recorded size, a callback that streams the opened file into a sink, and a fallback
        // that reads the whole file by path are all passed to read_into_bytes.
        return read_into_bytes<true>(
            file->size, [&](common::Sink& sink) { return fs.read_opened_to(*file, path, sink); },
            [&] { return fs.read_file(path); });
    }),
    Handle::method<MORV_DOC("stat($self, path)", "Get file metadata."), Borrow::Exclusive>(
        [](const FilesystemHandle& fs, const VolumePath& path) { return fs.stat(path.on(fs.fs_type())); }),
    Handle::method<MORV_DOC("walk($self)", "Walk all entries in the filesystem."), Borrow::Exclusive, Lock::Released>(
        [](const FilesystemHandle& fs) { return fs.walk(); }),
    Handle::method<MORV_DOC("exists($self, path)", "Check if a path exists."), Borrow::Exclusive>(
        [](const FilesystemHandle& fs, const VolumePath& path) { return fs.exists(path.on(fs.fs_type())); }),
    Handle::method<MORV_DOC("extract_all($self, dest)", "Extract all files to a directory on disk."), Borrow::Exclusive,
                   Lock::Released>(
        [](const FilesystemHandle& fs, const HostPath& dest) { return fs.extract_path("/", dest.bytes); }),
    Handle::method<MORV_DOC("extract_path($self, base_path, dest)",
                            "Extract files under a base path to a directory on disk.\n"
                            "The base prefix is stripped from output paths."),
                   Borrow::Exclusive, Lock::Released>(
        [](const FilesystemHandle& fs, const VolumePath& base, const HostPath& dest) {
            // extract_all above is this same call with base "/". Here the base is converted for
            // the volume type first, and the destination stays raw host bytes.
            return fs.extract_path(base.on(fs.fs_type()), dest.bytes);
        }),
    Handle::method<MORV_DOC("open_pkg($self, pkg_path, streaming=False)",
                            "Open a .pkg file from the filesystem.\n"
                            "\n"
                            "Args:\n"
                            "    pkg_path: Path to the .pkg file within the filesystem.\n"
                            "    streaming: If True, stream to temp file (lower memory). Default False."),
                   Borrow::Exclusive, Lock::Released>(
        [](const FilesystemHandle& fs, const VolumePath& spelled, Default<bool, false> streaming) {
            // The path is converted once and then used by whichever opener `streaming` selects.
            // With the default false it uses open_pkg.
            const std::string_view path = spelled.on(fs.fs_type());
            return streaming ? fs.open_pkg_streaming(path) : fs.open_pkg(path);
        }),
    {nullptr},
};

// Both getters take only a shared borrow, unlike every method of FilesystemHandle.
PyGetSetDef handle_getset[] = {
    Handle::getter<Borrow::Shared>("fs_type", "The filesystem type: \"hfsplus\" or \"apfs\".",
                                   [](const FilesystemHandle& fs) { return fs_type_text(fs.fs_type()); }),
    Handle::getter<Borrow::Shared>("volume_info", "Volume metadata.",
                                   [](const FilesystemHandle& fs) { return fs.volume_info(); }),
    {nullptr},
};

// No constructor is passed for this type, so handles come only from DmgPipeline.filesystem.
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

PyMethodDef open_def = function<MORV_DOC("open(path)",
                                         "Open a DMG file for reading. Use as a context manager.\n"
                                         "\n"
                                         "Args:\n"
                                         "    path: Path to the DMG file.\n"
                                         "\n"
                                         "Returns:\n"
                                         "    A DmgPipeline instance."),
                                Lock::Released>([](const HostPath& path) { return DmgPipeline::open(path.bytes); });

// Unlike open, this function is declared without Lock::Released, so the lookup runs with the
// interpreter lock held.
PyMethodDef find_packages_def = function<MORV_DOC("find_packages(path)",
                                                  "Find all .pkg files inside a DMG.\n"
                                                  "\n"
                                                  "Args:\n"
                                                  "    path: Path to the DMG file.\n"
                                                  "\n"
                                                  "Returns:\n"
                                                  "    List of package file paths found in the DMG.")>(
    [](const HostPath& path) { return morv::pipeline::find_packages(path.bytes); });

// Opens the DMG, the package and the component in a single call, and returns an Archive through
// to_python.
PyMethodDef extract_pkg_payload_def =
    function<MORV_DOC("extract_pkg_payload(dmg_path, pkg_path, component)",
                      "Extract a PKG payload from a DMG in one call.\n"
                      "\n"
                      "Args:\n"
                      "    dmg_path: Path to the DMG file.\n"
                      "    pkg_path: Path to the .pkg file inside the DMG filesystem.\n"
                      "    component: Component name within the package.\n"
                      "\n"
                      "Returns:\n"
                      "    An Archive instance for reading the payload contents.")>(
        [](const HostPath& dmg, const VolumePath& pkg, const std::string& component) {
            // The filesystem type is not known until the DMG is opened, so the package path is
            // given as a callback and converted once the type is known.
            return morv::pipeline::extract_pkg_payload(
                dmg.bytes, [&pkg](morv::FsType type) { return pkg.on(type); }, component);
        });

}  // namespace

// The constructor runs the same DmgPipeline::open as the module function open, also with the lock
// released.
PyTypeObject* type_DmgPipeline() {
    return once_type(g_pipeline, [] {
        return Pipeline::make_type(kPipelineDoc, pipeline_methods, pipeline_getset, Pipeline::repr(),
                                   Pipeline::constructor<kPipelineDoc, Lock::Released>(
                                       [](const HostPath& path) { return DmgPipeline::open(path.bytes); }));
    });
}

// The repr names the filesystem type through morv::to_string.
PyTypeObject* type_FilesystemHandle() {
    return once_type(g_handle, [] {
        return Handle::make_type(kHandleDoc, handle_methods, handle_getset,
                                 Handle::repr([](const FilesystemHandle& fs) {
                                     return fmt::format("FilesystemHandle({}, open)", morv::to_string(fs.fs_type()));
                                 }));
    });
}

// CPython keeps a pointer to the PyMethodDef in every function object, so these defs have static
// storage. exec_module reads them through its FunctionEntry table.
PyMethodDef* function_open() { return &open_def; }
PyMethodDef* function_find_packages() { return &find_packages_def; }
PyMethodDef* function_extract_pkg_payload() { return &extract_pkg_payload_def; }

}  // namespace morvpy
