#pragma once
// The value classes shared by every filesystem reader: DirEntry, FileStat, VolumeInfo, WalkEntry. They are
// made from the filesystem-neutral records of morv/fs_types.hpp.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "morv/fs_types.hpp"

namespace morvpy {

// "hfsplus" / "apfs" and "file" / "directory" / "symlink": the text forms, lower-cased.
const char* fs_type_text(morv::FsType type);
const char* fs_kind_text(morv::FsEntryKind kind);

PyObject* new_dir_entry(const morv::FsDirEntry& entry);
PyObject* new_file_stat(const morv::FsFileStat& stat);
PyObject* new_volume_info(const morv::FsVolumeInfo& info);
PyObject* new_walk_entry(const morv::FsWalkEntry& entry);

}  // namespace morvpy
