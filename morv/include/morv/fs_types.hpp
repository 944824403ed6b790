#pragma once
// The filesystem-neutral records that a filesystem handle returns, whichever reader (HFS+ or APFS) is
// behind it. Times are passed on as each filesystem stores them: HFS+ seconds, APFS nanoseconds.

#include <cstdint>
#include <optional>
#include <string>

namespace morv {

enum class FsType { HfsPlus = 0, Apfs = 1 };

// Values equal those of hfsplus::EntryKind and apfs::EntryKind, so kinds carry over value for value.
enum class FsEntryKind { File = 0, Directory = 1, Symlink = 2 };

// The variant names: "HfsPlus", "Apfs".
constexpr const char* to_string(FsType type) { return type == FsType::HfsPlus ? "HfsPlus" : "Apfs"; }
// "File", "Directory", "Symlink".
constexpr const char* to_string(FsEntryKind kind) {
    return kind == FsEntryKind::Directory ? "Directory" : (kind == FsEntryKind::Symlink ? "Symlink" : "File");
}

// Names and paths are as the filesystem stores them: on APFS UTF-8 bytes, which need not be valid UTF-8;
// on HFS+ UTF-16 units in generalised UTF-8 (hfsplus/unicode.hpp). `fs_type` says which.
struct FsDirEntry {
    std::string name;
    std::uint64_t size = 0;
    FsEntryKind kind = FsEntryKind::File;
    FsType fs_type = FsType::HfsPlus;
};

struct FsWalkEntry {
    std::string path;  // absolute, beginning with "/"
    std::string name;
    std::uint64_t size = 0;
    FsEntryKind kind = FsEntryKind::File;
    FsType fs_type = FsType::HfsPlus;
};

struct FsFileStat {
    FsType fs_type = FsType::HfsPlus;
    std::uint64_t id = 0;
    FsEntryKind kind = FsEntryKind::File;
    std::uint64_t size = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint16_t mode = 0;
    std::int64_t create_time = 0;
    std::int64_t modify_time = 0;
    std::optional<std::uint32_t> nlink;               // APFS only
    std::optional<std::uint32_t> data_fork_extents;   // HFS+ only
    std::optional<std::uint64_t> resource_fork_size;  // HFS+, when the file has a resource fork
};

struct FsVolumeInfo {
    FsType fs_type = FsType::HfsPlus;
    std::uint32_t block_size = 0;
    std::uint64_t file_count = 0;
    std::uint64_t directory_count = 0;
    std::optional<std::string> name;             // APFS
    std::optional<std::uint64_t> symlink_count;  // APFS
    std::optional<std::uint32_t> total_blocks;   // HFS+
    std::optional<std::uint32_t> free_blocks;    // HFS+
    std::optional<std::uint16_t> version;        // HFS+
    std::optional<bool> is_hfsx;                 // HFS+
};

}  // namespace morv
