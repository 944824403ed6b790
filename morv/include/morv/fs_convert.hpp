#pragma once
// The readers' own records turned into the filesystem-neutral ones, the same way for the pipeline's
// handle and for the standalone volume classes.

#include "apfs/catalog.hpp"
#include "apfs/entries.hpp"
#include "apfs/volume.hpp"
#include "hfsplus/entries.hpp"
#include "hfsplus/volume_header.hpp"
#include "morv/fs_types.hpp"

namespace morv {

FsDirEntry to_fs(const hfsplus::DirEntry& entry);
FsWalkEntry to_fs(const hfsplus::WalkEntry& entry);
FsFileStat to_fs(const hfsplus::HfsFileStat& stat);
FsVolumeInfo to_fs(const hfsplus::VolumeHeader& header);

FsDirEntry to_fs(const apfs::DirEntry& entry);
FsWalkEntry to_fs(const apfs::WalkEntry& entry);
FsFileStat to_fs(const apfs::catalog::ResolvedPath& resolved);
FsVolumeInfo to_fs(const apfs::ApfsVolume& volume);

}  // namespace morv
