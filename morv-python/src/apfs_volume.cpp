// ApfsVolume: the standalone APFS reader over a raw container image.

#include "apfs/volume.hpp"
#include "bytes_result.hpp"
#include "classes.hpp"
#include "volume_class.hpp"

namespace morvpy {

template <>
struct VolumeTraits<apfs::ApfsVolume> {
    static constexpr FixedString name = "ApfsVolume";
    static constexpr FixedString open_doc = MORV_DOC("open(path)", "Open an APFS volume from a raw partition image.");
    static constexpr morv::FsType fs_type = morv::FsType::Apfs;
    // What the path resolves to: its object id and inode.
    static auto stat(const apfs::ApfsVolume& v, std::string_view path) { return v.resolve(path); }
    // Sized from the inode (or the link's target) and read into the bytes object in place.
    static PyObject* read_file(const apfs::ApfsVolume& v, std::string_view path) {
        auto content = v.open_content(path);
        if (!content) return raise(morv::MorvError(std::move(content.error())));
        return read_into_bytes<false>(
            content->size, [&](common::Sink& sink) { return v.stream(*content, path, sink); },
            [&] { return v.read_file(path); });
    }
    static PyTypeObject* type() { return type_ApfsVolume(); }
};

namespace {

using Apfs = VolumeClass<apfs::ApfsVolume>;

PyTypeObject* g_type = nullptr;

PyGetSetDef getset[] = {
    Apfs::getter<Borrow::Exclusive>("volume_info", "Volume metadata.",
                                    [](const apfs::ApfsVolume& v) { return morv::to_fs(v); }),
    {nullptr},
};

const char kDoc[] =
    "Standalone APFS volume reader for raw partition images.\n"
    "\n"
    "Use as a context manager::\n"
    "\n"
    "    with morv.ApfsVolume.open(\"/path/to/partition.img\") as vol:\n"
    "        for entry in vol.list_directory(\"/\"):\n"
    "            print(entry.name)\n"
    "        data = vol.read_file(\"/some/file\")";

}  // namespace

PyObject* to_python(PyResult, apfs::ApfsVolume volume) { return Apfs::wrap(std::move(volume)); }

PyTypeObject* type_ApfsVolume() {
    return once_type(g_type, [] { return Apfs::make_type(kDoc, Apfs::methods(), getset, Apfs::repr()); });
}

}  // namespace morvpy
