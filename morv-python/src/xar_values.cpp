// XarFile: what Python sees of one table-of-contents entry (its tree links stay behind).

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "xar_values.hpp"

namespace morvpy {

// The entry's type as its text ("file", "directory", ...).
static PyObject* to_python(PyResult, pelm::toc::XarFileType type) { return to_python(pelm::toc::to_string(type)); }

namespace {

struct XarFileValue {
    std::uint64_t id;
    std::string name;
    std::string path;
    pelm::toc::XarFileType file_type;
    std::optional<std::uint64_t> size;             // decoded size of the data block
    std::optional<std::uint64_t> compressed_size;  // stored size of the data block
};

using Fields = ValueFields<XarFileValue>;

auto fields =
    Fields::table(Fields::field<&XarFileValue::id>("id"), Fields::field<&XarFileValue::name>("name"),
                  Fields::field<&XarFileValue::path>("path"), Fields::field<&XarFileValue::file_type>("file_type"),
                  Fields::field<&XarFileValue::size>("size"),
                  Fields::field<&XarFileValue::compressed_size>("compressed_size"));

std::string repr(const XarFileValue& v) {
    return fmt::format("XarFile(name={}, path={}, type={})", quoted(v.name), quoted(v.path),
                       quoted(pelm::toc::to_string(v.file_type)));
}

using XarFileClass = ValueClass<XarFileValue, "XarFile", repr, fields>;

}  // namespace

PyTypeObject* type_XarFile() { return XarFileClass::type(); }

PyObject* to_python(PyResult, const pelm::toc::XarFile& entry) {
    XarFileValue v{entry.id, entry.name, entry.path, entry.file_type, std::nullopt, std::nullopt};
    if (entry.data) {
        v.size = entry.data->size;
        v.compressed_size = entry.data->length;
    }
    return XarFileClass::wrap(std::move(v));
}

}  // namespace morvpy
