// HfsVolume: the standalone HFS+/HFSX reader over a raw partition image.

#include "classes.hpp"
#include "hfsplus/volume.hpp"
#include "volume_class.hpp"

namespace morvpy {

template <>
struct VolumeTraits<hfsplus::HfsVolume> {
    static constexpr const char* name = "HfsVolume";
    static constexpr const char* open_doc = MORV_DOC("open(path)", "Open an HFS+ volume from a raw partition image.");
    static auto stat(const hfsplus::HfsVolume& v, std::string_view path) { return v.stat(path); }
    static PyTypeObject* type() { return type_HfsVolume(); }
};

namespace {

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

PyTypeObject* type_HfsVolume() {
    using Class = VolumeClass<hfsplus::HfsVolume>;
    return once_type(g_type, [] {
        return make_stateful_type<hfsplus::HfsVolume>("HfsVolume", kDoc, Class::methods(), nullptr, Class::repr);
    });
}

}  // namespace morvpy
