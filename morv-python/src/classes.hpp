#pragma once
// The type of every class of _morv, created on first use, and the definitions of the module functions.
// Each class file defines the ones it holds; a missing definition fails at link time.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define MORV_CLASS(Name) PyTypeObject* type_##Name();
#define MORV_FUNCTION(Name) PyMethodDef* function_##Name();

namespace morvpy {

MORV_FUNCTION(open)
MORV_FUNCTION(find_packages)
MORV_FUNCTION(extract_pkg_payload)

MORV_CLASS(DmgPipeline)
MORV_CLASS(FilesystemHandle)
MORV_CLASS(DmgArchive)
MORV_CLASS(DmgBuilder)
MORV_CLASS(PkgReader)
MORV_CLASS(XarArchive)
MORV_CLASS(Archive)
MORV_CLASS(CpioBuilder)
MORV_CLASS(PbzxWriter)
MORV_CLASS(HfsVolume)
MORV_CLASS(ApfsVolume)
MORV_CLASS(PartitionInfo)
MORV_CLASS(DirEntry)
MORV_CLASS(FileStat)
MORV_CLASS(VolumeInfo)
MORV_CLASS(WalkEntry)
MORV_CLASS(FileEntry)
MORV_CLASS(CompressionInfo)
MORV_CLASS(DmgStats)
MORV_CLASS(XarFile)
MORV_CLASS(ChunkInfo)
MORV_CLASS(ArchiveStats)
MORV_CLASS(ExtractStats)

}  // namespace morvpy

#undef MORV_CLASS
#undef MORV_FUNCTION
