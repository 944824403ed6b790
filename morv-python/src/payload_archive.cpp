// Archive: listing, single-file reads and extraction of a decompressed payload.

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "extract_stats.hpp"
#include "payload_archive.hpp"
#include "payload_values.hpp"

namespace morvpy {

namespace {

using pbzx::Archive;
using Payload = Class<Archive, "Archive", type_Archive>;

// Filled by once_type on the first type_Archive call and reused after that.
PyTypeObject* g_type = nullptr;

}  // namespace

// Moves the archive into a new Archive object, so the C++ value passed in is left moved-from.
PyObject* to_python(PyResult, Archive archive) { return Payload::wrap(std::move(archive)); }

namespace {

// open, extract_all and extract_path run with the interpreter lock released, since they touch the
// disk. Extraction takes an exclusive borrow. Listing, single reads and cpio_data take a shared
// borrow and keep the lock.
PyMethodDef methods[] = {
    Payload::static_method<MORV_DOC("open(path)", "Open a PBZX file from disk."), Lock::Released>(
        [](const HostPath& path) { return Archive::open(path.bytes); }),
    Payload::static_method<MORV_DOC("from_cpio(data)", "Create an Archive from raw CPIO data.")>(
        [](ByteView data) { return Archive::from_cpio(data); }),
    Payload::enter(),
    Payload::exit(),
    Payload::method<MORV_DOC("list($self)", "List all file entries in the archive."), Borrow::Shared>(
        [](const Archive& a) { return a.list(); }),
    Payload::method<MORV_DOC("extract_file($self, path)",
                             "Extract a single file by path, returning its contents as bytes."),
                    Borrow::Shared>([](const Archive& a, const std::string& path) { return a.extract_file(path); }),
    Payload::method<MORV_DOC("extract_all($self, dest)", "Extract all files to a directory on disk."),
                    Borrow::Exclusive, Lock::Released>(
        [](const Archive& a, const HostPath& dest) { return a.extract_all(dest.bytes); }),
    Payload::method<MORV_DOC("extract_path($self, base_path, dest)",
                             "Extract files under a base path to a directory on disk.\n"
                             "The base prefix is stripped from output paths."),
                    Borrow::Exclusive, Lock::Released>(
        [](const Archive& a, const std::string& base, const HostPath& dest) {
            // `base` is passed as given text, while `dest` is a host path handed over as raw
            // bytes.
            return a.extract_path(base, dest.bytes);
        }),
    Payload::method<MORV_DOC("cpio_data($self)", "Get the raw decompressed CPIO data."), Borrow::Shared>(
        [](const Archive& a) { return a.data(); }),
    {nullptr},
};

// decompressed_size is also what the repr shows.
PyGetSetDef getset[] = {
    Payload::getter<Borrow::Shared>("decompressed_size", "Size of the decompressed CPIO data.",
                                    [](const Archive& a) { return a.decompressed_size(); }),
    {nullptr},
};

// make_type gets no constructor for this type, so Archive objects come only from open, from_cpio
// or to_python.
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

// Built once and cached in g_type. A payload of 1024 decompressed bytes shows as
// Archive(size=1024).
PyTypeObject* type_Archive() {
    return once_type(g_type, [] {
        return Payload::make_type(kDoc, methods, getset, Payload::repr([](const Archive& a) {
                                      return fmt::format("Archive(size={})", a.decompressed_size());
                                  }));
    });
}

}  // namespace morvpy
