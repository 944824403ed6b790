// DmgBuilder: collects named partitions and settings and writes a new disk image.

#include <fmt/format.h>

#include <optional>

#include "binding.hpp"
#include "classes.hpp"
#include "udif/writer.hpp"

namespace morvpy {

namespace {

constexpr const char* kName = "DmgBuilder";

// The builder's state. It is never emptied (a builder has no closed state), so the slot's emptiness is
// not a case any member has to handle.
struct BuilderSettings {
    std::string compression = "zlib";
    std::optional<std::uint64_t> chunk_size;
    // Each partition's bytes are copied once, when added, and shared read-only from then on: a build
    // takes a snapshot of this list and runs on it with the interpreter lock released.
    std::vector<udif::DmgBuilder::Partition> partitions;
    std::uint32_t compression_level = udif::kDefaultCompressionLevel;
    bool skip_checksums = false;
};

using Self = StatefulObject<BuilderSettings>;

PyTypeObject* g_type = nullptr;

Self* self_of(PyObject* self) { return as_stateful<BuilderSettings>(self); }

std::optional<udif::DmgCompression> parse_compression(std::string_view text) {
    if (text == "raw") return udif::DmgCompression::Raw;
    if (text == "zlib") return udif::DmgCompression::Zlib;
    if (text == "bzip2") return udif::DmgCompression::Bzip2;
    if (text == "lzfse") return udif::DmgCompression::Lzfse;
    return std::nullopt;
}

PyObject* raise_bad_compression(std::string_view text) {
    PyErr_SetString(PyExc_ValueError,
                    fmt::format("invalid compression {}: expected 'raw', 'zlib', 'bzip2', or 'lzfse'", quoted(text))
                        .c_str());
    return nullptr;
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* unused[1];
        if (!match_args_tuple("DmgBuilder()", args, kwargs, std::span<const Param>(), unused)) return nullptr;
        return make_stateful(type, std::make_unique<BuilderSettings>());
    });
}

// A getter: the settings read under a shared borrow.
template <class F>
PyObject* read_settings(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        return body(*obj->inner);
    });
}

// A setter: exclusive borrow, then conversion and value checks in `body`, which returns false after
// raising.
template <class F>
int write_settings(PyObject* self, PyObject* value, F&& body) {
    return guarded([&]() -> int {
        if (!value) {
            PyErr_SetString(PyExc_AttributeError, "property has no deleter");
            return -1;
        }
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return -1;
        return body(*obj->inner) ? 0 : -1;
    });
}

PyObject* get_compression(PyObject* self, void*) {
    return read_settings(self, [](BuilderSettings& s) { return to_py(s.compression); });
}

int set_compression(PyObject* self, PyObject* value, void*) {
    return write_settings(self, value, [&](BuilderSettings& s) {
        std::string text;
        if (!convert_str(value, "compression", text)) return false;
        if (!parse_compression(text)) {
            raise_bad_compression(text);
            return false;
        }
        s.compression = std::move(text);
        return true;
    });
}

PyObject* get_compression_level(PyObject* self, void*) {
    return read_settings(self, [](BuilderSettings& s) { return to_py_u64(s.compression_level); });
}

int set_compression_level(PyObject* self, PyObject* value, void*) {
    return write_settings(self, value, [&](BuilderSettings& s) {
        return convert_u32(value, "compression_level", s.compression_level);
    });
}

PyObject* get_chunk_size(PyObject* self, void*) {
    return read_settings(self, [](BuilderSettings& s) -> PyObject* {
        if (!s.chunk_size) Py_RETURN_NONE;
        return to_py_u64(*s.chunk_size);
    });
}

int set_chunk_size(PyObject* self, PyObject* value, void*) {
    return write_settings(self, value, [&](BuilderSettings& s) {
        std::uint64_t size = 0;
        if (!convert_u64(value, "chunk_size", size)) return false;
        s.chunk_size = size;
        return true;
    });
}

PyObject* get_skip_checksums(PyObject* self, void*) {
    return read_settings(self, [](BuilderSettings& s) { return to_py_bool(s.skip_checksums); });
}

int set_skip_checksums(PyObject* self, PyObject* value, void*) {
    return write_settings(self, value, [&](BuilderSettings& s) {
        return convert_bool(value, "skip_checksums", s.skip_checksums);
    });
}

PyObject* builder_add_partition(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"name"}, {"data"}};
        PyObject* argv[2];
        if (!match_args("DmgBuilder.add_partition()", args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string name;
        std::string_view data;
        if (!convert_str(argv[0], "name", name) || !convert_bytes(argv[1], "data", data)) return nullptr;
        // The property list is XML 1.0, which has no way to write most control characters.
        if (!udif::is_storable_name(name)) {
            PyErr_SetString(PyExc_ValueError,
                            fmt::format("partition name cannot be stored in a property list: {}", quoted(name)).c_str());
            return nullptr;
        }
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
        obj->inner->partitions.push_back({std::move(name), std::move(bytes)});
        Py_RETURN_NONE;
    });
}

PyObject* builder_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("DmgBuilder.build()", args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = self_of(self);
        // Shared: setters and add_partition are refused while the build runs, getters and repr are not.
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        const BuilderSettings& s = *obj->inner;
        auto compression = parse_compression(s.compression);
        if (!compression) return raise_bad_compression(s.compression);

        udif::DmgBuilder builder;
        builder.chunk_size = s.chunk_size.value_or(udif::kDefaultChunkSize);
        builder.compression_level = s.compression_level;
        builder.skip_checksums = s.skip_checksums;
        builder.compression = *compression;
        builder.partitions = s.partitions;
        auto built = without_gil([&] { return std::move(builder).build(path); });
        return convert_result(std::move(built), [] { Py_RETURN_NONE; });
    });
}

PyObject* builder_repr(PyObject* self) {
    return read_settings(self, [](BuilderSettings& s) {
        std::string text =
            fmt::format("DmgBuilder(compression={}, partitions={})", quoted(s.compression), s.partitions.size());
        return to_py(text);
    });
}

PyMethodDef methods[] = {
    {"add_partition", fastcall(builder_add_partition), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("add_partition($self, name, data)", "Add a partition with the given name and data.")},
    {"build", fastcall(builder_build), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("build($self, path)", "Build the DMG and write it to the given path.")},
    {nullptr},
};

PyGetSetDef getset[] = {
    {"compression", get_compression, set_compression,
     "Compression method: \"raw\", \"zlib\", \"bzip2\", or \"lzfse\".", nullptr},
    {"compression_level", get_compression_level, set_compression_level, "Compression level (0-9).", nullptr},
    {"chunk_size", get_chunk_size, set_chunk_size, "Chunk size in bytes (default: library default).", nullptr},
    {"skip_checksums", get_skip_checksums, set_skip_checksums, "Whether to skip checksum generation.", nullptr},
    {nullptr},
};

const char kDoc[] = MORV_DOC("DmgBuilder()",
                             "DMG file builder.\n"
                             "\n"
                             "Example::\n"
                             "\n"
                             "    builder = morv.DmgBuilder()\n"
                             "    builder.compression = \"zlib\"\n"
                             "    builder.add_partition(\"disk image\", partition_data)\n"
                             "    builder.build(\"output.dmg\")");

}  // namespace

PyTypeObject* type_DmgBuilder() {
    return once_type(g_type, [] {
        return make_stateful_type<BuilderSettings>(kName, kDoc, methods, getset, builder_repr, nullptr, builder_new);
    });
}

}  // namespace morvpy
