#pragma once
// The value classes shared by every filesystem reader: DirEntry, FileStat, VolumeInfo, WalkEntry. They are
// made from the filesystem-neutral records of morv/fs_types.hpp.

#include "binding.hpp"

#include "morv/fs_types.hpp"

namespace morvpy {

// "hfsplus" / "apfs" and "file" / "directory" / "symlink": the text forms, lower-cased.
const char* fs_type_text(morv::FsType type);
const char* fs_kind_text(morv::FsEntryKind kind);

// The two as their texts, wherever a result holds one.
PyObject* to_python(PyResult, morv::FsType type);
PyObject* to_python(PyResult, morv::FsEntryKind kind);

PyObject* to_python(PyResult, const morv::FsDirEntry& entry);
PyObject* to_python(PyResult, const morv::FsFileStat& stat);
PyObject* to_python(PyResult, const morv::FsVolumeInfo& info);
PyObject* to_python(PyResult, const morv::FsWalkEntry& entry);

}  // namespace morvpy
