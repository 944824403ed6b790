// DmgBuilder: collects named partitions and settings and writes a new disk image.

#include <fmt/format.h>

#include <optional>
#include <span>
#include <utility>

#include "binding.hpp"
#include "classes.hpp"
#include "udif/writer.hpp"

namespace morvpy {

namespace {

// A partition's bytes. A bytes object cannot change, so holding a strong reference to the caller's
// gives what a copy would, without the copy. `data` views the bytes, so that a build, which runs
// without the interpreter lock, reads C++ fields only; the reference is given up only where the lock
// is held: when add_partition's arguments are dropped, or with the builder.
class HeldBytes {
public:
    HeldBytes() = default;
    HeldBytes(HeldBytes&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)),
          copy_(std::move(other.copy_)),
          data_(std::exchange(other.data_, {})) {}
    HeldBytes& operator=(HeldBytes&& other) noexcept {
        std::swap(object_, other.object_);
        std::swap(copy_, other.copy_);
        std::swap(data_, other.data_);
        return *this;
    }
    ~HeldBytes() { Py_XDECREF(object_); }

    bool hold(PyObject* obj, const char* name) {
        std::string_view bytes;
        if (!convert_bytes(obj, name, bytes)) return false;
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
        if (PyBytes_CheckExact(obj)) {
            Py_XSETREF(object_, Py_NewRef(obj));
            data_ = {first, bytes.size()};
        } else {
            // An instance of a subclass can refer back to the builder, a cycle the collector cannot
            // see through a builder that does not take part in collection: its bytes are copied.
            copy_ = std::vector<std::uint8_t>(first, first + bytes.size());
            data_ = copy_;
        }
        return true;
    }
    std::span<const std::uint8_t> data() const { return data_; }

private:
    PyObject* object_ = nullptr;
    std::vector<std::uint8_t> copy_;
    std::span<const std::uint8_t> data_;
};

}  // namespace

template <>
struct Arg<HeldBytes> {
    static constexpr bool required = true;
    static bool convert(PyObject* obj, const char* name, HeldBytes& out) { return out.hold(obj, name); }
};

// The builder's state. It is never emptied (a builder has no closed state), so the slot's emptiness is
// not a case any member has to handle.
struct BuilderSettings {
    struct Partition {
        std::string name;
        HeldBytes bytes;
    };

    udif::DmgCompression compression = udif::DmgCompression::Zlib;
    std::optional<std::uint64_t> chunk_size;
    // A build reads this list in place with the interpreter lock released, while the shared borrow keeps
    // add_partition and every setter away.
    std::vector<Partition> partitions;
    std::uint32_t compression_level = udif::kDefaultCompressionLevel;
    bool skip_checksums = false;
};

namespace {

constexpr std::pair<udif::DmgCompression, const char*> kCompressionNames[] = {
    {udif::DmgCompression::Raw, "raw"},
    {udif::DmgCompression::Zlib, "zlib"},
    {udif::DmgCompression::Bzip2, "bzip2"},
    {udif::DmgCompression::Lzfse, "lzfse"},
};

const char* compression_name(udif::DmgCompression compression) {
    for (const auto& [value, name] : kCompressionNames)
        if (value == compression) return name;
    return "zlib";
}

}  // namespace

template <>
struct Arg<udif::DmgCompression> {
    static constexpr bool required = true;
    static bool convert(PyObject* obj, const char* name, udif::DmgCompression& out) {
        std::string text;
        if (!convert_str(obj, name, text)) return false;
        for (const auto& [value, known] : kCompressionNames)
            if (text == known) {
                out = value;
                return true;
            }
        PyErr_SetString(
            PyExc_ValueError,
            fmt::format("invalid compression {}: expected 'raw', 'zlib', 'bzip2', or 'lzfse'", quoted(text)).c_str());
        return false;
    }
};

// A partition name the property list can hold: XML 1.0 has no way to write most control characters.
struct PartitionName {
    std::string text;
};

template <>
struct Arg<PartitionName> {
    static constexpr bool required = true;
    static bool convert(PyObject* obj, const char* name, PartitionName& out) {
        return convert_str(obj, name, out.text);
    }
    static bool check(const PartitionName& name, const char*) {
        if (udif::is_storable_name(name.text)) return true;
        PyErr_SetString(
            PyExc_ValueError,
            fmt::format("partition name cannot be stored in a property list: {}", quoted(name.text)).c_str());
        return false;
    }
};

namespace {

using Builder = Class<BuilderSettings, "DmgBuilder", type_DmgBuilder, ClassKind::Builder>;

PyTypeObject* g_type = nullptr;

udif::Result<void> build(const BuilderSettings& s, const std::string& path) {
    udif::DmgBuilder builder;
    builder.chunk_size = s.chunk_size.value_or(udif::kDefaultChunkSize);
    builder.compression_level = s.compression_level;
    builder.skip_checksums = s.skip_checksums;
    builder.compression = s.compression;
    builder.partitions.reserve(s.partitions.size());
    for (const auto& p : s.partitions) builder.add_borrowed_partition(p.name, p.bytes.data());
    return std::move(builder).build(path);
}

PyMethodDef methods[] = {
    Builder::method<MORV_DOC("add_partition($self, name, data)", "Add a partition with the given name and data."),
                    Borrow::Exclusive>([](BuilderSettings& s, PartitionName name, HeldBytes& data) {
        s.partitions.push_back({std::move(name.text), std::move(data)});
    }),
    // Shared: setters and add_partition are refused while the build runs, getters and repr are not.
    Builder::method<MORV_DOC("build($self, path)", "Build the DMG and write it to the given path."), Borrow::Shared,
                    Lock::Released>(
        [](const BuilderSettings& s, const HostPath& path) { return build(s, path.bytes); }),
    {nullptr},
};

PyGetSetDef getset[] = {
    Builder::property<"compression">(
        "Compression method: \"raw\", \"zlib\", \"bzip2\", or \"lzfse\".",
        [](const BuilderSettings& s) { return compression_name(s.compression); },
        [](BuilderSettings& s, udif::DmgCompression compression) { s.compression = compression; }),
    Builder::property<"compression_level">(
        "Compression level (0-9).", [](const BuilderSettings& s) { return s.compression_level; },
        [](BuilderSettings& s, std::uint32_t level) { s.compression_level = level; }),
    Builder::property<"chunk_size">(
        "Chunk size in bytes (default: library default).", [](const BuilderSettings& s) { return s.chunk_size; },
        [](BuilderSettings& s, std::uint64_t size) { s.chunk_size = size; }),
    Builder::property<"skip_checksums">(
        "Whether to skip checksum generation.", [](const BuilderSettings& s) { return s.skip_checksums; },
        [](BuilderSettings& s, bool skip) { s.skip_checksums = skip; }),
    {nullptr},
};

constexpr char kDoc[] = MORV_DOC("DmgBuilder()",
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
        return Builder::make_type(kDoc, methods, getset, Builder::repr([](const BuilderSettings& s) {
                                      return fmt::format("DmgBuilder(compression={}, partitions={})",
                                                         quoted(compression_name(s.compression)), s.partitions.size());
                                  }),
                                  Builder::constructor<kDoc>([] { return BuilderSettings(); }));
    });
}

}  // namespace morvpy
