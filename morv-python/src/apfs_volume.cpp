// ApfsVolume: the standalone APFS reader over a raw container image.

#include "apfs/volume.hpp"
#include "classes.hpp"
#include "volume_class.hpp"

namespace morvpy {

template <>
struct VolumeTraits<apfs::ApfsVolume> {
    static constexpr const char* name = "ApfsVolume";
    static constexpr const char* open_doc = MORV_DOC("open(path)", "Open an APFS volume from a raw partition image.");
    // What the path resolves to: its object id and inode.
    static auto stat(const apfs::ApfsVolume& v, std::string_view path) { return v.resolve(path); }
    static PyTypeObject* type() { return type_ApfsVolume(); }
};

namespace {

PyTypeObject* g_type = nullptr;

PyObject* get_volume_info(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        auto* obj = as_stateful<apfs::ApfsVolume>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_closed("ApfsVolume");
        return new_volume_info(morv::to_fs(*obj->inner));
    });
}

PyGetSetDef getset[] = {
    {"volume_info", get_volume_info, nullptr, "Volume metadata.", nullptr},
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

PyTypeObject* type_ApfsVolume() {
    using Class = VolumeClass<apfs::ApfsVolume>;
    return once_type(g_type, [] {
        return make_stateful_type<apfs::ApfsVolume>("ApfsVolume", kDoc, Class::methods(), getset, Class::repr);
    });
}

}  // namespace morvpy
