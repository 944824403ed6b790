// XarFile: what Python sees of one table-of-contents entry (its tree links stay behind).

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "xar_values.hpp"

namespace morvpy {

namespace {

struct XarFileValue {
    std::uint64_t id;
    std::string name;
    std::string path;
    pelm::toc::XarFileType file_type;
    std::optional<std::uint64_t> size;             // decoded size of the data block
    std::optional<std::uint64_t> compressed_size;  // stored size of the data block
};

PyGetSetDef fields[] = {
    value_field<XarFileValue>("id", [](const XarFileValue& v) { return to_py_u64(v.id); }),
    value_field<XarFileValue>("name", [](const XarFileValue& v) { return to_py(v.name); }),
    value_field<XarFileValue>("path", [](const XarFileValue& v) { return to_py(v.path); }),
    value_field<XarFileValue>("file_type",
                              [](const XarFileValue& v) { return to_py(pelm::toc::to_string(v.file_type)); }),
    value_field<XarFileValue>("size", [](const XarFileValue& v) { return to_py_optional(v.size, to_py_u64); }),
    value_field<XarFileValue>("compressed_size",
                              [](const XarFileValue& v) { return to_py_optional(v.compressed_size, to_py_u64); }),
    {nullptr},
};

PyObject* repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const auto& v = value_of<XarFileValue>(self);
        return to_py(fmt::format("XarFile(name={}, path={}, type={})", quoted(v.name), quoted(v.path),
                                 quoted(pelm::toc::to_string(v.file_type))));
    });
}

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* type_XarFile() {
    return once_type(g_type, [] { return make_value_type<XarFileValue>("XarFile", nullptr, fields, repr); });
}

PyObject* to_python(PyResult, const pelm::toc::XarFile& entry) {
    XarFileValue v{entry.id, entry.name, entry.path, entry.file_type, std::nullopt, std::nullopt};
    if (entry.data) {
        v.size = entry.data->size;
        v.compressed_size = entry.data->length;
    }
    return make_value(type_XarFile(), std::move(v));
}

}  // namespace morvpy
