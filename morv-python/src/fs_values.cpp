// Value classes of the filesystem readers: DirEntry, FileStat, VolumeInfo, WalkEntry.

#include "fs_values.hpp"

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "common/text.hpp"

namespace morvpy {

using morv::FsDirEntry;
using morv::FsFileStat;
using morv::FsVolumeInfo;
using morv::FsWalkEntry;

const char* fs_type_text(morv::FsType type) { return type == morv::FsType::HfsPlus ? "hfsplus" : "apfs"; }

const char* fs_kind_text(morv::FsEntryKind kind) {
    switch (kind) {
        case morv::FsEntryKind::File: return "file";
        case morv::FsEntryKind::Directory: return "directory";
        case morv::FsEntryKind::Symlink: return "symlink";
    }
    return "file";
}

namespace {

PyObject* u32_to_py(std::uint32_t v) { return to_py_u64(v); }
PyObject* u64_to_py(std::uint64_t v) { return to_py_u64(v); }
PyObject* u16_to_py(std::uint16_t v) { return to_py_u64(v); }
PyObject* bool_to_py(bool v) { return to_py_bool(v); }
PyObject* optional_text(const std::optional<std::string>& v) {
    if (!v) Py_RETURN_NONE;
    return to_py(*v);
}

PyGetSetDef dir_entry_fields[] = {
    value_field<FsDirEntry>("name", [](const FsDirEntry& v) { return name_to_py(v.name, v.fs_type); }),
    value_field<FsDirEntry>("kind", [](const FsDirEntry& v) { return to_py(fs_kind_text(v.kind)); }),
    value_field<FsDirEntry>("size", [](const FsDirEntry& v) { return to_py_u64(v.size); }),
    {nullptr},
};

std::string dir_entry_repr(const FsDirEntry& v) {
    return fmt::format("DirEntry(name={}, kind={}, size={})", quoted(v.name), quoted(fs_kind_text(v.kind)), v.size);
}

PyGetSetDef file_stat_fields[] = {
    value_field<FsFileStat>("fs_type", [](const FsFileStat& v) { return to_py(fs_type_text(v.fs_type)); }),
    value_field<FsFileStat>("id", [](const FsFileStat& v) { return to_py_u64(v.id); }),
    value_field<FsFileStat>("kind", [](const FsFileStat& v) { return to_py(fs_kind_text(v.kind)); }),
    value_field<FsFileStat>("size", [](const FsFileStat& v) { return to_py_u64(v.size); }),
    value_field<FsFileStat>("uid", [](const FsFileStat& v) { return to_py_u64(v.uid); }),
    value_field<FsFileStat>("gid", [](const FsFileStat& v) { return to_py_u64(v.gid); }),
    value_field<FsFileStat>("mode", [](const FsFileStat& v) { return to_py_u64(v.mode); }),
    value_field<FsFileStat>("create_time", [](const FsFileStat& v) { return to_py_i64(v.create_time); }),
    value_field<FsFileStat>("modify_time", [](const FsFileStat& v) { return to_py_i64(v.modify_time); }),
    value_field<FsFileStat>("nlink", [](const FsFileStat& v) { return to_py_optional(v.nlink, u32_to_py); }),
    value_field<FsFileStat>("data_fork_extents",
                            [](const FsFileStat& v) { return to_py_optional(v.data_fork_extents, u32_to_py); }),
    value_field<FsFileStat>("resource_fork_size",
                            [](const FsFileStat& v) { return to_py_optional(v.resource_fork_size, u64_to_py); }),
    {nullptr},
};

std::string file_stat_repr(const FsFileStat& v) {
    return fmt::format("FileStat(kind={}, size={}, mode={})", quoted(fs_kind_text(v.kind)), v.size,
                       common::octal(v.mode));
}

PyGetSetDef volume_info_fields[] = {
    value_field<FsVolumeInfo>("fs_type", [](const FsVolumeInfo& v) { return to_py(fs_type_text(v.fs_type)); }),
    value_field<FsVolumeInfo>("block_size", [](const FsVolumeInfo& v) { return to_py_u64(v.block_size); }),
    value_field<FsVolumeInfo>("file_count", [](const FsVolumeInfo& v) { return to_py_u64(v.file_count); }),
    value_field<FsVolumeInfo>("directory_count", [](const FsVolumeInfo& v) { return to_py_u64(v.directory_count); }),
    value_field<FsVolumeInfo>("name", [](const FsVolumeInfo& v) { return optional_text(v.name); }),
    value_field<FsVolumeInfo>("symlink_count",
                              [](const FsVolumeInfo& v) { return to_py_optional(v.symlink_count, u64_to_py); }),
    value_field<FsVolumeInfo>("total_blocks",
                              [](const FsVolumeInfo& v) { return to_py_optional(v.total_blocks, u32_to_py); }),
    value_field<FsVolumeInfo>("free_blocks",
                              [](const FsVolumeInfo& v) { return to_py_optional(v.free_blocks, u32_to_py); }),
    value_field<FsVolumeInfo>("version", [](const FsVolumeInfo& v) { return to_py_optional(v.version, u16_to_py); }),
    value_field<FsVolumeInfo>("is_hfsx", [](const FsVolumeInfo& v) { return to_py_optional(v.is_hfsx, bool_to_py); }),
    {nullptr},
};

std::string volume_info_repr(const FsVolumeInfo& v) {
    return fmt::format("VolumeInfo(fs_type={}, block_size={}, files={}, dirs={})", quoted(fs_type_text(v.fs_type)),
                       v.block_size, v.file_count, v.directory_count);
}

PyGetSetDef walk_entry_fields[] = {
    value_field<FsWalkEntry>("path", [](const FsWalkEntry& v) { return name_to_py(v.path, v.fs_type); }),
    value_field<FsWalkEntry>("name", [](const FsWalkEntry& v) { return name_to_py(v.name, v.fs_type); }),
    value_field<FsWalkEntry>("kind", [](const FsWalkEntry& v) { return to_py(fs_kind_text(v.kind)); }),
    value_field<FsWalkEntry>("size", [](const FsWalkEntry& v) { return to_py_u64(v.size); }),
    {nullptr},
};

std::string walk_entry_repr(const FsWalkEntry& v) {
    return fmt::format("WalkEntry(path={}, kind={}, size={})", quoted(v.path), quoted(fs_kind_text(v.kind)), v.size);
}

PyTypeObject* g_dir_entry = nullptr;
PyTypeObject* g_file_stat = nullptr;
PyTypeObject* g_volume_info = nullptr;
PyTypeObject* g_walk_entry = nullptr;

}  // namespace

PyTypeObject* type_DirEntry() {
    return once_type(g_dir_entry, [] {
        return make_value_type<FsDirEntry>("DirEntry", nullptr, dir_entry_fields,
                                           value_repr<FsDirEntry, dir_entry_repr>);
    });
}

PyTypeObject* type_FileStat() {
    return once_type(g_file_stat, [] {
        return make_value_type<FsFileStat>("FileStat", nullptr, file_stat_fields,
                                           value_repr<FsFileStat, file_stat_repr>);
    });
}

PyTypeObject* type_VolumeInfo() {
    return once_type(g_volume_info, [] {
        return make_value_type<FsVolumeInfo>("VolumeInfo", nullptr, volume_info_fields,
                                             value_repr<FsVolumeInfo, volume_info_repr>);
    });
}

PyTypeObject* type_WalkEntry() {
    return once_type(g_walk_entry, [] {
        return make_value_type<FsWalkEntry>("WalkEntry", nullptr, walk_entry_fields,
                                            value_repr<FsWalkEntry, walk_entry_repr>);
    });
}

PyObject* to_python(PyResult, const FsDirEntry& entry) { return make_value(type_DirEntry(), entry); }

PyObject* to_python(PyResult, const FsFileStat& stat) { return make_value(type_FileStat(), stat); }

PyObject* to_python(PyResult, const FsVolumeInfo& info) { return make_value(type_VolumeInfo(), info); }

PyObject* to_python(PyResult, const FsWalkEntry& entry) { return make_value(type_WalkEntry(), entry); }

}  // namespace morvpy
