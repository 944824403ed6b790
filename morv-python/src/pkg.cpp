// PkgReader (components, documents and payloads of an installer package) and XarArchive (any XAR
// archive opened from a path: entries, reads, extraction).

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "common/byte_source.hpp"
#include "extract_stats.hpp"
#include "payload_archive.hpp"
#include "morv/pipeline.hpp"
#include "pelm/extract.hpp"
#include "pkg.hpp"
#include "xar_values.hpp"

namespace morvpy {

namespace {

// ---------------------------------------------------------------------------------------------------
// PkgReader

namespace pkgreader {

constexpr const char* kName = "PkgReader";
using Inner = pelm::pkg::PkgReader;
using Self = StatefulObject<Inner>;

PyTypeObject* g_type = nullptr;

Self* self_of(PyObject* self) { return as_stateful<Inner>(self); }

// A getter or argument-free method that only reads the entry list.
template <class F>
PyObject* shared_query(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_closed(kName);
        return body(*obj->inner);
    });
}

// The shape of the methods taking `component`: match, borrow exclusively, convert, check closed, run.
template <class F>
PyObject* with_component(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, F&& body) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"component"}};
        PyObject* argv[1];
        if (!match_args(function, args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string component;
        if (!convert_str(argv[0], "component", component)) return nullptr;
        return body(obj, component);
    });
}

PyObject* optional_text(const std::optional<std::string>& text) {
    if (!text) Py_RETURN_NONE;
    return to_py(*text);
}

PyObject* get_is_product_package(PyObject* self, void*) {
    return shared_query(self, [](Inner& pkg) { return to_py_bool(pkg.is_product_package()); });
}

PyObject* get_components(PyObject* self, void*) {
    return shared_query(self, [](Inner& pkg) {
        return to_py_list(pkg.components(), [](const std::string& name) { return to_py(name); });
    });
}

PyObject* list_files(PyObject* self, PyObject*) {
    return shared_query(self, [](Inner& pkg) {
        return to_py_list(pkg.archive().files(), [](const pelm::toc::XarFile& f) { return to_py(f.path); });
    });
}

PyObject* distribution(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_closed(kName);
        return convert_result(obj->inner->distribution(), optional_text);
    });
}

PyObject* package_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_component("PkgReader.package_info()", self, args, nargs, kwnames,
                          [](Self* obj, const std::string& component) -> PyObject* {
                              if (!obj->inner) return raise_closed(kName);
                              return convert_result(obj->inner->package_info(component), optional_text);
                          });
}

PyObject* payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_component("PkgReader.payload()", self, args, nargs, kwnames,
                          [](Self* obj, const std::string& component) -> PyObject* {
                              std::optional<morv::Result<pbzx::Archive>> decoded;
                              {
                                  // The reader is back in its slot before the result is converted.
                                  InnerLease<Inner> lease(obj);
                                  if (!lease) return raise_closed(kName);
                                  decoded = without_gil([&] { return morv::pipeline::decode_payload(*lease, component); });
                              }
                              if (!*decoded) return raise(decoded->error());
                              return new_archive(std::move(**decoded));
                          });
}

PyObject* payload_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_component("PkgReader.payload_bytes()", self, args, nargs, kwnames,
                          [](Self* obj, const std::string& component) -> PyObject* {
                              if (!obj->inner) return raise_closed(kName);
                              return convert_result(obj->inner->payload(component),
                                                    [](const std::vector<std::uint8_t>& b) { return to_py_bytes(b); });
                          });
}

PyObject* repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        return PyUnicode_FromString(obj->inner ? "PkgReader(open)" : "PkgReader(closed)");
    });
}

PyMethodDef methods[] = {
    MORV_CONTEXT_METHODS(Inner),
    {"list_files", list_files, METH_NOARGS, MORV_DOC("list_files($self)", "List all file paths in the XAR archive.")},
    {"distribution", distribution, METH_NOARGS,
     MORV_DOC("distribution($self)", "Get the distribution XML, if this is a product package.")},
    {"package_info", fastcall(package_info), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("package_info($self, component)", "Get the PackageInfo XML for a component.")},
    {"payload", fastcall(payload), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("payload($self, component)",
              "Extract the payload for a component, returning an Archive for reading files.")},
    {"payload_bytes", fastcall(payload_bytes), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("payload_bytes($self, component)", "Extract the raw payload bytes for a component.")},
    {nullptr},
};

PyGetSetDef getset[] = {
    {"is_product_package", get_is_product_package, nullptr, "Whether this is a product (distribution) package.", nullptr},
    {"components", get_components, nullptr, "List of component package names.", nullptr},
    {nullptr},
};

const char kDoc[] =
    "macOS PKG package reader.\n"
    "\n"
    "Use as a context manager::\n"
    "\n"
    "    with fs.open_pkg(\"/path/to/package.pkg\") as pkg:\n"
    "        print(pkg.components)\n"
    "        with pkg.payload(\"component.pkg\") as payload:\n"
    "            for f in payload.list():\n"
    "                print(f.path)";

}  // namespace pkgreader

// ---------------------------------------------------------------------------------------------------
// XarArchive

namespace xararchive {

constexpr const char* kName = "XarArchive";
using Inner = pelm::XarArchive;
using Self = StatefulObject<Inner>;

PyTypeObject* g_type = nullptr;

Self* self_of(PyObject* self) { return as_stateful<Inner>(self); }

PyObject* open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("XarArchive.open()", args, nargs, kwnames, params, argv)) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        auto file = common::FileSource::open(path);
        if (!file) return raise(morv::MorvError::io(std::move(file.error())));
        auto archive = pelm::XarArchive::open(std::unique_ptr<common::ByteSource>(std::move(*file)));
        if (!archive) return raise(morv::MorvError(std::move(archive.error())));
        PyTypeObject* type = type_XarArchive();
        if (!type) return nullptr;
        return make_stateful(type, std::make_unique<Inner>(std::move(*archive)));
    });
}

PyObject* get_files(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_closed(kName);
        return to_py_list(obj->inner->files(), new_xar_file);
    });
}

PyObject* find(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("XarArchive.find()", args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = self_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        if (!obj->inner) return raise_closed(kName);
        const pelm::toc::XarFile* entry = pelm::toc::find_by_path(obj->inner->files(), path);
        if (!entry) Py_RETURN_NONE;
        return new_xar_file(*entry);
    });
}

PyObject* read_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"index"}};
        PyObject* argv[1];
        if (!match_args("XarArchive.read_file()", args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::uint64_t index = 0;
        if (!convert_u64(argv[0], "index", index)) return nullptr;
        if (!obj->inner) return raise_closed(kName);
        const auto& files = obj->inner->files();
        if (index >= files.size()) {
            PyErr_SetString(PyExc_IndexError, fmt::format("file index {} out of range", index).c_str());
            return nullptr;
        }
        const pelm::toc::XarFile entry = files[static_cast<std::size_t>(index)];
        return convert_result(obj->inner->read_file(entry), [](const std::vector<std::uint8_t>& b) { return to_py_bytes(b); });
    });
}

// Both extraction calls: the archive leaves its slot for the run, with the interpreter lock released.
PyObject* extract(Self* obj, const std::string& base, const std::string& dest) {
    std::optional<pelm::Result<pelm::ExtractStats>> stats;
    {
        InnerLease<Inner> lease(obj);
        if (!lease) return raise_closed(kName);
        stats = without_gil([&] { return pelm::extract::extract_inner(*lease, base, dest); });
    }
    return convert_result(std::move(*stats), [](const common::ExtractStats& s) { return new_extract_stats(s); });
}

PyObject* extract_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"dest"}};
        PyObject* argv[1];
        if (!match_args("XarArchive.extract_all()", args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string dest;
        if (!convert_str(argv[0], "dest", dest)) return nullptr;
        return extract(obj, "/", dest);
    });
}

PyObject* extract_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"base_path"}, {"dest"}};
        PyObject* argv[2];
        if (!match_args("XarArchive.extract_path()", args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string base, dest;
        if (!convert_str(argv[0], "base_path", base) || !convert_str(argv[1], "dest", dest)) return nullptr;
        return extract(obj, base, dest);
    });
}

PyObject* repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return PyUnicode_FromString("XarArchive(closed)");
        return to_py(fmt::format("XarArchive(files={})", obj->inner->files().size()));
    });
}

PyMethodDef methods[] = {
    {"open", fastcall(open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     MORV_DOC("open(path)", "Open a XAR archive from a file path.")},
    MORV_CONTEXT_METHODS(Inner),
    {"find", fastcall(find), METH_FASTCALL | METH_KEYWORDS, MORV_DOC("find($self, path)", "Find a file by path.")},
    {"read_file", fastcall(read_file), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("read_file($self, index)", "Read a file's contents by index.")},
    {"extract_all", fastcall(extract_all), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("extract_all($self, dest)", "Extract all files to a directory on disk.")},
    {"extract_path", fastcall(extract_path), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("extract_path($self, base_path, dest)",
              "Extract files under a base path to a directory on disk.\nThe base prefix is stripped from output paths.")},
    {nullptr},
};

PyGetSetDef getset[] = {
    {"files", get_files, nullptr, "List of files in the archive.", nullptr},
    {nullptr},
};

const char kDoc[] =
    "XAR archive reader.\n"
    "\n"
    "Use as a context manager::\n"
    "\n"
    "    with morv.XarArchive.open(\"/path/to/archive.xar\") as xar:\n"
    "        for f in xar.files:\n"
    "            print(f.name, f.path, f.file_type)\n"
    "        data = xar.read_file(0)";

}  // namespace xararchive

}  // namespace

PyTypeObject* type_PkgReader() {
    using namespace pkgreader;
    return once_type(g_type, [] { return make_stateful_type<Inner>(kName, kDoc, methods, getset, repr); });
}

PyTypeObject* type_XarArchive() {
    using namespace xararchive;
    return once_type(g_type, [] { return make_stateful_type<Inner>(kName, kDoc, methods, getset, repr); });
}

PyObject* new_pkg_reader(pelm::pkg::PkgReader reader) {
    PyTypeObject* type = type_PkgReader();
    if (!type) return nullptr;
    return make_stateful(type, std::make_unique<pelm::pkg::PkgReader>(std::move(reader)));
}

}  // namespace morvpy
