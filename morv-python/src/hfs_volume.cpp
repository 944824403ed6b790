// HfsVolume: the standalone HFS+/HFSX reader over a raw partition image.

#include "bytes_result.hpp"
#include "classes.hpp"
#include "hfsplus/volume.hpp"
#include "volume_class.hpp"

namespace morvpy {

// VolumeClass reads this trait to give HfsVolume its name, its open docstring, the fs_type stamped
// on its records, and the way stat and read_file reach the library.
template <>
struct VolumeTraits<hfsplus::HfsVolume> {
    static constexpr FixedString name = "HfsVolume";
    static constexpr FixedString open_doc = MORV_DOC("open(path)", "Open an HFS+ volume from a raw partition image.");
    static constexpr morv::FsType fs_type = morv::FsType::HfsPlus;
    static auto stat(const hfsplus::HfsVolume& v, std::string_view path) { return v.stat(path); }
    // Sized from the file's catalog record and read into the bytes object in place.
    static PyObject* read_file(const hfsplus::HfsVolume& v, std::string_view path) {
        // The path is resolved first, so a missing or non-file path raises through raise before
        // any bytes object is sized or allocated.
        auto file = v.resolve_path_to_file(path);
        if (!file) return raise(morv::MorvError(std::move(file.error())));
        // The bytes object is sized from the data fork's logical size. read_into_bytes is given
        // two paths: one that streams the resolved record into a sink, and one that reads the
        // whole file by path.
        return read_into_bytes<false>(
            file->data_fork.logical_size, [&](common::Sink& sink) { return v.read_record_to(*file, path, sink); },
            [&] { return v.read_file(path); });
    }
    static PyTypeObject* type() { return type_HfsVolume(); }
};

namespace {

using Hfs = VolumeClass<hfsplus::HfsVolume>;

// once_type fills this slot on the first type_HfsVolume call, and every later call returns it.
PyTypeObject* g_type = nullptr;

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

// The volume is moved into the new object's inner slot. From then on it is reached only through
// borrows.
PyObject* to_python(PyResult, hfsplus::HfsVolume volume) { return Hfs::wrap(std::move(volume)); }

// No getset table is passed, so the class has no properties. The default repr prints
// HfsVolume(open), or HfsVolume(closed) once the inner slot is empty.
PyTypeObject* type_HfsVolume() {
    return once_type(g_type, [] { return Hfs::make_type(kDoc, Hfs::methods(), nullptr, Hfs::repr()); });
}

}  // namespace morvpy
