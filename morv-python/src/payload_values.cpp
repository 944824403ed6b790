// FileEntry, ChunkInfo and ArchiveStats.

#include <fmt/format.h>

#include "binding.hpp"
#include "common/text.hpp"
#include "classes.hpp"
#include "payload_values.hpp"

namespace morvpy {

namespace {

using pbzx::FileEntry;

PyGetSetDef file_entry_fields[] = {
    value_field<FileEntry>("path", [](const FileEntry& v) { return to_py(v.path); }),
    value_field<FileEntry>("size", [](const FileEntry& v) { return to_py_u64(v.size); }),
    value_field<FileEntry>("mode", [](const FileEntry& v) { return to_py_u64(v.mode); }),
    value_field<FileEntry>("mtime", [](const FileEntry& v) { return to_py_u64(v.mtime); }),
    value_field<FileEntry>("uid", [](const FileEntry& v) { return to_py_u64(v.uid); }),
    value_field<FileEntry>("gid", [](const FileEntry& v) { return to_py_u64(v.gid); }),
    value_field<FileEntry>("is_dir", [](const FileEntry& v) { return to_py_bool(v.is_dir); }),
    value_field<FileEntry>("is_symlink", [](const FileEntry& v) { return to_py_bool(v.is_symlink); }),
    value_field<FileEntry>("link_target",
                           [](const FileEntry& v) -> PyObject* {
                               if (!v.link_target) Py_RETURN_NONE;
                               return to_py(*v.link_target);
                           }),
    {nullptr},
};

std::string file_entry_repr(const FileEntry& v) {
    const char* kind = v.is_dir ? "dir" : v.is_symlink ? "symlink" : "file";
    return fmt::format("FileEntry(path={}, kind={}, size={})", quoted(v.path), quoted(kind), v.size);
}

PyGetSetDef chunk_info_fields[] = {
    value_field<ChunkInfoValue>("index", [](const ChunkInfoValue& v) { return to_py_u64(v.index); }),
    value_field<ChunkInfoValue>("offset", [](const ChunkInfoValue& v) { return to_py_u64(v.offset); }),
    value_field<ChunkInfoValue>("compressed_size",
                                [](const ChunkInfoValue& v) { return to_py_u64(v.compressed_size); }),
    value_field<ChunkInfoValue>("uncompressed_size",
                                [](const ChunkInfoValue& v) { return to_py_u64(v.uncompressed_size); }),
    value_field<ChunkInfoValue>("is_compressed", [](const ChunkInfoValue& v) { return to_py_bool(v.is_compressed); }),
    value_field<ChunkInfoValue>("compression_ratio",
                                [](const ChunkInfoValue& v) { return to_py_f64(v.compression_ratio); }),
    {nullptr},
};

std::string chunk_info_repr(const ChunkInfoValue& v) {
    return fmt::format("ChunkInfo(index={}, compressed={}, uncompressed={}, ratio={})", v.index, v.compressed_size,
                       v.uncompressed_size, common::two_decimals(v.compression_ratio));
}

PyGetSetDef archive_stats_fields[] = {
    value_field<ArchiveStatsValue>("chunk_count", [](const ArchiveStatsValue& v) { return to_py_u64(v.chunk_count); }),
    value_field<ArchiveStatsValue>("compressed_size",
                                   [](const ArchiveStatsValue& v) { return to_py_u64(v.compressed_size); }),
    value_field<ArchiveStatsValue>("uncompressed_size",
                                   [](const ArchiveStatsValue& v) { return to_py_u64(v.uncompressed_size); }),
    value_field<ArchiveStatsValue>("file_count", [](const ArchiveStatsValue& v) { return to_py_u64(v.file_count); }),
    value_field<ArchiveStatsValue>("directory_count",
                                   [](const ArchiveStatsValue& v) { return to_py_u64(v.directory_count); }),
    value_field<ArchiveStatsValue>("total_file_size",
                                   [](const ArchiveStatsValue& v) { return to_py_u64(v.total_file_size); }),
    value_field<ArchiveStatsValue>("compression_ratio",
                                   [](const ArchiveStatsValue& v) { return to_py_f64(v.compression_ratio); }),
    value_field<ArchiveStatsValue>("space_savings",
                                   [](const ArchiveStatsValue& v) { return to_py_f64(v.space_savings); }),
    {nullptr},
};

std::string archive_stats_repr(const ArchiveStatsValue& v) {
    return fmt::format("ArchiveStats(chunks={}, files={}, dirs={}, ratio={})", v.chunk_count, v.file_count,
                       v.directory_count, common::two_decimals(v.compression_ratio));
}

PyTypeObject* g_file_entry = nullptr;
PyTypeObject* g_chunk_info = nullptr;
PyTypeObject* g_archive_stats = nullptr;

}  // namespace

PyTypeObject* type_FileEntry() {
    return once_type(g_file_entry, [] {
        return make_value_type<FileEntry>("FileEntry", nullptr, file_entry_fields,
                                          value_repr<FileEntry, file_entry_repr>);
    });
}

PyTypeObject* type_ChunkInfo() {
    return once_type(g_chunk_info, [] {
        return make_value_type<ChunkInfoValue>("ChunkInfo", nullptr, chunk_info_fields,
                                               value_repr<ChunkInfoValue, chunk_info_repr>);
    });
}

PyTypeObject* type_ArchiveStats() {
    return once_type(g_archive_stats, [] {
        return make_value_type<ArchiveStatsValue>("ArchiveStats", nullptr, archive_stats_fields,
                                                  value_repr<ArchiveStatsValue, archive_stats_repr>);
    });
}

PyObject* to_python(PyResult, const pbzx::FileEntry& entry) { return make_value(type_FileEntry(), entry); }

PyObject* to_python(PyResult, const ChunkInfoValue& chunk) { return make_value(type_ChunkInfo(), chunk); }

PyObject* to_python(PyResult, const ArchiveStatsValue& stats) { return make_value(type_ArchiveStats(), stats); }

}  // namespace morvpy
