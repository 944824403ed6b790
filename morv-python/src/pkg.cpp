// PkgReader (components, documents and payloads of an installer package) and XarArchive (any XAR
// archive opened from a path: entries, reads, extraction).

#include <fmt/format.h>

#include "binding.hpp"
#include "bytes_result.hpp"
#include "classes.hpp"
#include "extract_stats.hpp"
#include "morv/pipeline.hpp"
#include "payload_archive.hpp"
#include "pelm/extract.hpp"
#include "pelm/heap.hpp"
#include "pkg.hpp"
#include "xar_values.hpp"

namespace morvpy {

namespace {

using Pkg = Class<pelm::pkg::PkgReader, "PkgReader", type_PkgReader>;
using Xar = Class<pelm::XarArchive, "XarArchive", type_XarArchive>;

// Each type object is made at most once: these start null, and the first successful type_PkgReader
// or type_XarArchive call fills one through once_type, after which it is reused.
PyTypeObject* g_pkg_type = nullptr;
PyTypeObject* g_xar_type = nullptr;

}  // namespace

// These converters are found through the PyResult tag, so a bound method that returns a reader, or
// an expected holding one, gets a new Python object that owns the moved-in reader.
PyObject* to_python(PyResult, pelm::pkg::PkgReader reader) { return Pkg::wrap(std::move(reader)); }
PyObject* to_python(PyResult, pelm::XarArchive archive) { return Xar::wrap(std::move(archive)); }

namespace {

// An entry's data, decoded into a bytes object of its declared size: the reader refuses data of any
// other length, so the object is never cut or overrun on success.
PyObject* read_entry_bytes(pelm::XarArchive& xar, const pelm::toc::XarFile& entry) {
    // An entry with no data block has no declared size to fill, so read_file is used and its
    // result converted. Otherwise a bytes object of data->size is filled by streaming the entry
    // from the archive's source, starting at heap_start, and read_file is passed as the second
    // path.
    if (!entry.data) return to_python(xar.read_file(entry));
    return read_into_bytes<false>(
        entry.data->size,
        [&](common::Sink& sink) { return pelm::heap::read_entry(xar.source(), xar.heap_start(), entry, sink); },
        [&] { return xar.read_file(entry); });
}

// ---------------------------------------------------------------------------------------------------
// PkgReader

using pelm::pkg::PkgReader;

// Methods taking a const reader borrow it Shared and the rest Exclusive; payload runs under
// Lock::Released as it decodes a whole payload.
PyMethodDef pkg_methods[] = {
    Pkg::enter(),
    Pkg::exit(),
    Pkg::method<MORV_DOC("list_files($self)", "List all file paths in the XAR archive."), Borrow::Shared>(
        [](const PkgReader& pkg) {
            // Paths keep the order of files(), and each becomes a str with invalid UTF-8 bytes
            // replaced.
            return to_py_list(pkg.archive().files(), [](const pelm::toc::XarFile& f) { return to_py(f.path); });
        }),
    Pkg::method<MORV_DOC("distribution($self)", "Get the distribution XML, if this is a product package."),
                Borrow::Exclusive>([](PkgReader& pkg) { return pkg.distribution(); }),
    Pkg::method<MORV_DOC("package_info($self, component)", "Get the PackageInfo XML for a component."),
                Borrow::Exclusive>(
        [](PkgReader& pkg, const std::string& component) { return pkg.package_info(component); }),
    Pkg::method<MORV_DOC("payload($self, component)",
                         "Extract the payload for a component, returning an Archive for reading files."),
                Borrow::Exclusive, Lock::Released>(
        [](PkgReader& pkg, const std::string& component) { return morv::pipeline::decode_payload(pkg, component); }),
    Pkg::method<MORV_DOC("payload_bytes($self, component)", "Extract the raw payload bytes for a component."),
                Borrow::Exclusive>([](PkgReader& pkg, const std::string& component) -> PyObject* {
        // payload_entry fails for an unknown component; its error is wrapped in MorvError and
        // raised, and nullptr is returned.
        auto entry = pkg.payload_entry(component);
        if (!entry) return raise(morv::MorvError(std::move(entry.error())));
        // The entry is dereferenced twice (once for the expected, once for what it holds) and read
        // the same way XarArchive.read_file reads, sized by the entry's declared size.
        return read_entry_bytes(pkg.archive(), **entry);
    }),
    {nullptr},
};

// Getters only read the reader, so they borrow it Shared.
PyGetSetDef pkg_getset[] = {
    Pkg::getter<Borrow::Shared>("is_product_package", "Whether this is a product (distribution) package.",
                                [](const PkgReader& pkg) { return pkg.is_product_package(); }),
    Pkg::getter<Borrow::Shared>("components", "List of component package names.",
                                [](const PkgReader& pkg) { return pkg.components(); }),
    {nullptr},
};

const char kPkgDoc[] =
    "macOS PKG package reader.\n"
    "\n"
    "Use as a context manager::\n"
    "\n"
    "    with fs.open_pkg(\"/path/to/package.pkg\") as pkg:\n"
    "        print(pkg.components)\n"
    "        with pkg.payload(\"component.pkg\") as payload:\n"
    "            for f in payload.list():\n"
    "                print(f.path)";

// ---------------------------------------------------------------------------------------------------
// XarArchive

using pelm::XarArchive;

// open builds the archive over a file path and returns it through the expected converter, so a
// failed open raises MorvError.
PyMethodDef xar_methods[] = {
    Xar::static_method<MORV_DOC("open(path)", "Open a XAR archive from a file path.")>(
        [](const HostPath& path) { return open_over_file<XarArchive>(path.bytes); }),
    Xar::enter(),
    Xar::exit(),
    Xar::method<MORV_DOC("find($self, path)", "Find a file by path."), Borrow::Shared>(
        [](const XarArchive& xar, const std::string& path) { return pelm::toc::find_by_path(xar.files(), path); }),
    Xar::method<MORV_DOC("read_file($self, index)",
                         "Read a file's contents by index: its position in files, not its XarFile.id."),
                Borrow::Exclusive>([](XarArchive& xar, std::uint64_t index) -> PyObject* {
        const auto& files = xar.files();
        // Checking against size() first also makes the size_t cast below lossless. With 3 files,
        // index 3 raises IndexError "file index 3 out of range".
        if (index >= files.size()) {
            PyErr_SetString(PyExc_IndexError, fmt::format("file index {} out of range", index).c_str());
            return nullptr;
        }
        return read_entry_bytes(xar, files[static_cast<std::size_t>(index)]);
    }),
    Xar::method<MORV_DOC("extract_all($self, dest)", "Extract all files to a directory on disk."), Borrow::Exclusive,
                Lock::Released>(
        [](XarArchive& xar, const HostPath& dest) { return pelm::extract::extract_inner(xar, "/", dest.bytes); }),
    Xar::method<MORV_DOC("extract_path($self, base_path, dest)",
                         "Extract files under a base path to a directory on disk.\n"
                         "The base prefix is stripped from output paths."),
                Borrow::Exclusive, Lock::Released>([](XarArchive& xar, const std::string& base, const HostPath& dest) {
        // A base such as "Payload" writes its files under dest without that prefix.
        return pelm::extract::extract_inner(xar, base, dest.bytes);
    }),
    {nullptr},
};

PyGetSetDef xar_getset[] = {
    Xar::getter<Borrow::Shared>("files", "List of files in the archive.",
                                [](const XarArchive& xar) -> const auto& { return xar.files(); }),
    {nullptr},
};

const char kXarDoc[] =
    "XAR archive reader.\n"
    "\n"
    "Use as a context manager::\n"
    "\n"
    "    with morv.XarArchive.open(\"/path/to/archive.xar\") as xar:\n"
    "        for f in xar.files:\n"
    "            print(f.name, f.path, f.file_type)\n"
    "        data = xar.read_file(0)";

}  // namespace

PyTypeObject* type_PkgReader() {
    // The lambda runs only while g_pkg_type is unset.
    return once_type(g_pkg_type, [] { return Pkg::make_type(kPkgDoc, pkg_methods, pkg_getset, Pkg::repr()); });
}

PyTypeObject* type_XarArchive() {
    return once_type(g_xar_type, [] {
        // An archive of 3 entries shows as "XarArchive(files=3)".
        return Xar::make_type(kXarDoc, xar_methods, xar_getset, Xar::repr([](const XarArchive& xar) {
                                  return fmt::format("XarArchive(files={})", xar.files().size());
                              }));
    });
}

}  // namespace morvpy
