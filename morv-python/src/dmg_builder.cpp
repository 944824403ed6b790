// DmgBuilder: collects named partitions and settings and writes a new disk image.

#include <fmt/format.h>

#include <optional>

#include "binding.hpp"
#include "classes.hpp"
#include "udif/writer.hpp"

namespace morvpy {

// The builder's state. It is never emptied (a builder has no closed state), so the slot's emptiness is
// not a case any member has to handle.
struct BuilderSettings {
    udif::DmgCompression compression = udif::DmgCompression::Zlib;
    std::optional<std::uint64_t> chunk_size;
    // Each partition's bytes are copied once, when added, and shared read-only from then on: a build
    // reads this list in place with the interpreter lock released, while the shared borrow keeps every
    // setter away.
    std::vector<udif::DmgBuilder::Partition> partitions;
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
    builder.partitions = s.partitions;
    return std::move(builder).build(path);
}

PyMethodDef methods[] = {
    Builder::method<MORV_DOC("add_partition($self, name, data)", "Add a partition with the given name and data."),
                    Borrow::Exclusive>([](BuilderSettings& s, PartitionName name, ByteView data) {
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
        s.partitions.push_back({std::move(name.text), std::move(bytes)});
    }),
    // Shared: setters and add_partition are refused while the build runs, getters and repr are not.
    Builder::method<MORV_DOC("build($self, path)", "Build the DMG and write it to the given path."), Borrow::Shared,
                    Lock::Released>([](const BuilderSettings& s, const std::string& path) { return build(s, path); }),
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
