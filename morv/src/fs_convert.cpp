/*
 * Converts the results of the HFS+ and APFS readers into the filesystem-neutral entry, stat and
 * volume-info types, tagging each with its FsType. Each overload copies the fields both formats
 * share and fills only the ones its own format has, so fields with no counterpart keep the
 * defaults of the neutral type.
 */
#include "morv/fs_convert.hpp"

namespace morv {

namespace {
// Casting through int carries the numeric value over unchanged, so the result is right only while
// each reader's kind enum keeps the same values as FsEntryKind.
template <class Kind>
FsEntryKind kind_of(Kind kind) {
    // The readers' kinds have the same values as FsEntryKind.
    return static_cast<FsEntryKind>(static_cast<int>(kind));
}
}  // namespace

FsDirEntry to_fs(const hfsplus::DirEntry& e) { return {e.name, e.size, kind_of(e.kind), FsType::HfsPlus}; }

FsWalkEntry to_fs(const hfsplus::WalkEntry& w) {
    return {w.path, w.entry.name, w.entry.size, kind_of(w.entry.kind), FsType::HfsPlus};
}

FsFileStat to_fs(const hfsplus::HfsFileStat& s) {
    FsFileStat out;
    out.fs_type = FsType::HfsPlus;
    out.id = s.id;
    out.kind = kind_of(s.kind);
    out.size = s.size;
    out.uid = s.uid;
    out.gid = s.gid;
    out.mode = s.mode;
    out.create_time = s.create_time;
    out.modify_time = s.modify_time;
    out.data_fork_extents = s.data_fork_extents;
    // A zero resource fork size leaves the field as FsFileStat defaults it, so files without a
    // resource fork look the same as APFS files.
    if (s.resource_fork_size != 0) out.resource_fork_size = s.resource_fork_size;
    return out;
}

// Maps the header's folder_count to directory_count; there is no volume name or symlink count to
// fill here, unlike the APFS overload below.
FsVolumeInfo to_fs(const hfsplus::VolumeHeader& h) {
    FsVolumeInfo out;
    out.fs_type = FsType::HfsPlus;
    out.block_size = h.block_size;
    out.file_count = h.file_count;
    out.directory_count = h.folder_count;
    out.total_blocks = h.total_blocks;
    out.free_blocks = h.free_blocks;
    out.version = h.version;
    out.is_hfsx = h.is_hfsx;
    return out;
}

FsDirEntry to_fs(const apfs::DirEntry& e) { return {e.name, e.size, kind_of(e.kind), FsType::Apfs}; }

FsWalkEntry to_fs(const apfs::WalkEntry& w) {
    return {w.path, w.entry.name, w.entry.size, kind_of(w.entry.kind), FsType::Apfs};
}

// The kind is derived from the inode's mode bits rather than stored directly, and the size comes
// from the resolved path, not the inode; the unsigned inode timestamps are cast to signed 64-bit
// values.
FsFileStat to_fs(const apfs::catalog::ResolvedPath& r) {
    FsFileStat out;
    out.fs_type = FsType::Apfs;
    out.id = r.id;
    out.kind = kind_of(apfs::catalog::kind_of_mode(r.inode.mode));
    out.size = r.size;
    out.uid = r.inode.owner;
    out.gid = r.inode.group;
    out.mode = r.inode.mode;
    out.create_time = static_cast<std::int64_t>(r.inode.create_time);
    out.modify_time = static_cast<std::int64_t>(r.inode.mod_time);
    out.nlink = r.inode.nlink;
    return out;
}

// Block totals, free blocks, version and the HFSX flag have no source here and keep their
// defaults.
FsVolumeInfo to_fs(const apfs::ApfsVolume& v) {
    FsVolumeInfo out;
    out.fs_type = FsType::Apfs;
    out.block_size = v.block_size();
    out.file_count = v.num_files();
    out.directory_count = v.num_directories();
    out.name = v.name();
    out.symlink_count = v.num_symlinks();
    return out;
}

}  // namespace morv
