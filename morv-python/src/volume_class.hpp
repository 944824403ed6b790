#pragma once
// The methods HfsVolume and ApfsVolume share: open a raw volume image, list, read, stat, test and walk.
// Each call holds the interpreter lock and the object exclusively. A class supplies its traits: its name,
// how its reader answers stat, and its docstrings.

#include <string>

#include "binding.hpp"
#include "fs_values.hpp"
#include "morv/fs_convert.hpp"

namespace morvpy {

// struct VolumeTraits<Inner> {
//     static constexpr FixedString name;       // the class name
//     static constexpr FixedString open_doc;   // the docstring of the static open()
//     static constexpr morv::FsType fs_type;   // how the volume's names are spelled (VolumePath)
//     static auto stat(const Inner&, std::string_view path);  // expected<record that morv::to_fs takes>
//     static PyObject* read_file(const Inner&, std::string_view path);  // the file as a new bytes
//     static PyTypeObject* type();
// };
template <class Inner>
struct VolumeTraits;

// The standalone readers' records reach Python in their filesystem-neutral form.
template <class Record>
    requires requires(const Record& record) { morv::to_fs(record); }
PyObject* to_python(PyResult, const Record& record) {
    return to_python(PyResult{}, morv::to_fs(record));
}

template <class Inner>
struct VolumeClass : Class<Inner, VolumeTraits<Inner>::name, VolumeTraits<Inner>::type> {
    using Traits = VolumeTraits<Inner>;
    using Volume = Class<Inner, Traits::name, Traits::type>;

    // The method table, in declaration order, ending with the sentinel.
    static PyMethodDef* methods() {
        static PyMethodDef table[] = {
            Volume::template static_method<Traits::open_doc>(
                [](const HostPath& path) { return open_over_file<Inner>(path.bytes); }),
            Volume::enter(),
            Volume::exit(),
            Volume::template method<MORV_DOC("list_directory($self, path)", "List entries in a directory."),
                                    Borrow::Exclusive>(
                [](const Inner& v, const VolumePath& path) { return v.list_directory(path.on(Traits::fs_type)); }),
            Volume::template method<MORV_DOC("read_file($self, path)", "Read a file into bytes."), Borrow::Exclusive>(
                [](const Inner& v, const VolumePath& path) { return Traits::read_file(v, path.on(Traits::fs_type)); }),
            Volume::template method<MORV_DOC("stat($self, path)", "Get file metadata."), Borrow::Exclusive>(
                [](const Inner& v, const VolumePath& path) { return Traits::stat(v, path.on(Traits::fs_type)); }),
            Volume::template method<MORV_DOC("walk($self)", "Walk all entries in the volume."), Borrow::Exclusive>(
                [](const Inner& v) { return v.walk(); }),
            Volume::template method<MORV_DOC("exists($self, path)", "Check if a path exists."), Borrow::Exclusive>(
                [](const Inner& v, const VolumePath& path) { return v.exists(path.on(Traits::fs_type)); }),
            {nullptr},
        };
        return table;
    }
};

}  // namespace morvpy
