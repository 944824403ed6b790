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

// Only HfsPlus reads as "hfsplus". Any other FsType value reads as "apfs", so a new variant would
// silently show as "apfs" until it is handled here.
const char* fs_type_text(morv::FsType type) { return type == morv::FsType::HfsPlus ? "hfsplus" : "apfs"; }

// The switch names all three kinds. The return after it gives "file" for a value outside the
// enumerators and keeps every path returning a text.
const char* fs_kind_text(morv::FsEntryKind kind) {
    switch (kind) {
        case morv::FsEntryKind::File: return "file";
        case morv::FsEntryKind::Directory: return "directory";
        case morv::FsEntryKind::Symlink: return "symlink";
    }
    return "file";
}

// These conversions turn the enums into Python strings rather than integers. For example,
// FsEntryKind::Symlink becomes "symlink" and FsType::HfsPlus becomes "hfsplus".
PyObject* to_python(PyResult, morv::FsType type) { return to_python(fs_type_text(type)); }
PyObject* to_python(PyResult, morv::FsEntryKind kind) { return to_python(fs_kind_text(kind)); }

namespace {

using DirFields = ValueFields<FsDirEntry>;

// Names are given back in the text their filesystem's spelling of a path reads (name_to_py).
auto dir_entry_fields =
    DirFields::table(DirFields::computed("name", [](const FsDirEntry& v) { return name_to_py(v.name, v.fs_type); }),
                     DirFields::field<&FsDirEntry::kind>("kind"), DirFields::field<&FsDirEntry::size>("size"));

// The repr quotes the stored name directly rather than going through name_to_py, and it leaves
// fs_type out. A directory of size 0 therefore shows kind as the quoted "directory" and size=0.
std::string dir_entry_repr(const FsDirEntry& v) {
    return fmt::format("DirEntry(name={}, kind={}, size={})", quoted(v.name), quoted(fs_kind_text(v.kind)), v.size);
}

using StatFields = ValueFields<FsFileStat>;

// There are twelve attributes, exposed in this order. fs_type and kind come out as their texts,
// while mode stays a plain number here; only the repr renders it in octal.
auto file_stat_fields =
    StatFields::table(StatFields::field<&FsFileStat::fs_type>("fs_type"), StatFields::field<&FsFileStat::id>("id"),
                      StatFields::field<&FsFileStat::kind>("kind"), StatFields::field<&FsFileStat::size>("size"),
                      StatFields::field<&FsFileStat::uid>("uid"), StatFields::field<&FsFileStat::gid>("gid"),
                      StatFields::field<&FsFileStat::mode>("mode"),
                      StatFields::field<&FsFileStat::create_time>("create_time"),
                      StatFields::field<&FsFileStat::modify_time>("modify_time"),
                      StatFields::field<&FsFileStat::nlink>("nlink"),
                      StatFields::field<&FsFileStat::data_fork_extents>("data_fork_extents"),
                      StatFields::field<&FsFileStat::resource_fork_size>("resource_fork_size"));

// The repr shows just three of the twelve fields. mode goes through common::octal so that
// permission bits read in the familiar octal form.
std::string file_stat_repr(const FsFileStat& v) {
    return fmt::format("FileStat(kind={}, size={}, mode={})", quoted(fs_kind_text(v.kind)), v.size,
                       common::octal(v.mode));
}

using InfoFields = ValueFields<FsVolumeInfo>;

// There are ten attributes, including is_hfsx and version, and they are given for whichever
// filesystem the volume holds.
auto volume_info_fields = InfoFields::table(InfoFields::field<&FsVolumeInfo::fs_type>("fs_type"),
                                            InfoFields::field<&FsVolumeInfo::block_size>("block_size"),
                                            InfoFields::field<&FsVolumeInfo::file_count>("file_count"),
                                            InfoFields::field<&FsVolumeInfo::directory_count>("directory_count"),
                                            InfoFields::field<&FsVolumeInfo::name>("name"),
                                            InfoFields::field<&FsVolumeInfo::symlink_count>("symlink_count"),
                                            InfoFields::field<&FsVolumeInfo::total_blocks>("total_blocks"),
                                            InfoFields::field<&FsVolumeInfo::free_blocks>("free_blocks"),
                                            InfoFields::field<&FsVolumeInfo::version>("version"),
                                            InfoFields::field<&FsVolumeInfo::is_hfsx>("is_hfsx"));

// The repr shortens file_count and directory_count to files and dirs. It prints fs_type as its
// quoted text, for example "apfs".
std::string volume_info_repr(const FsVolumeInfo& v) {
    return fmt::format("VolumeInfo(fs_type={}, block_size={}, files={}, dirs={})", quoted(fs_type_text(v.fs_type)),
                       v.block_size, v.file_count, v.directory_count);
}

using WalkFields = ValueFields<FsWalkEntry>;

// path and name are both converted by name_to_py with the entry's own fs_type, so they follow the
// same spelling rule as DirEntry.name.
auto walk_entry_fields =
    WalkFields::table(WalkFields::computed("path", [](const FsWalkEntry& v) { return name_to_py(v.path, v.fs_type); }),
                      WalkFields::computed("name", [](const FsWalkEntry& v) { return name_to_py(v.name, v.fs_type); }),
                      WalkFields::field<&FsWalkEntry::kind>("kind"), WalkFields::field<&FsWalkEntry::size>("size"));

// Only path, kind and size are shown; name is left out because it is part of path.
std::string walk_entry_repr(const FsWalkEntry& v) {
    return fmt::format("WalkEntry(path={}, kind={}, size={})", quoted(v.path), quoted(fs_kind_text(v.kind)), v.size);
}

using DirEntryClass = ValueClass<FsDirEntry, "DirEntry", dir_entry_repr, dir_entry_fields>;
using FileStatClass = ValueClass<FsFileStat, "FileStat", file_stat_repr, file_stat_fields>;
using VolumeInfoClass = ValueClass<FsVolumeInfo, "VolumeInfo", volume_info_repr, volume_info_fields>;
using WalkEntryClass = ValueClass<FsWalkEntry, "WalkEntry", walk_entry_repr, walk_entry_fields>;

}  // namespace

// Each accessor hands out its class's single type object, which ValueClass creates on the first
// call.
PyTypeObject* type_DirEntry() { return DirEntryClass::type(); }
PyTypeObject* type_FileStat() { return FileStatClass::type(); }
PyTypeObject* type_VolumeInfo() { return VolumeInfoClass::type(); }
PyTypeObject* type_WalkEntry() { return WalkEntryClass::type(); }

// Each record is turned into a new Python object of its matching value class through that class's
// wrap.
PyObject* to_python(PyResult, const FsDirEntry& entry) { return DirEntryClass::wrap(entry); }
PyObject* to_python(PyResult, const FsFileStat& stat) { return FileStatClass::wrap(stat); }
PyObject* to_python(PyResult, const FsVolumeInfo& info) { return VolumeInfoClass::wrap(info); }
PyObject* to_python(PyResult, const FsWalkEntry& entry) { return WalkEntryClass::wrap(entry); }

}  // namespace morvpy
