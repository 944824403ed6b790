#pragma once
// What listings and walks of an APFS volume return.

#include <cstdint>
#include <string>

namespace apfs {

// Values equal those of hfsplus::EntryKind and morv::FsEntryKind.
enum class EntryKind { File = 0, Directory = 1, Symlink = 2 };

// "File", "Directory", "Symlink".
constexpr const char* to_string(EntryKind kind) {
    return kind == EntryKind::Directory ? "Directory" : (kind == EntryKind::Symlink ? "Symlink" : "File");
}

struct DirEntry {
    std::string name;
    std::uint64_t file_id = 0;      // the inode the directory record names
    std::uint64_t size = 0;         // the inode's logical size; 0 when the inode cannot be read
    std::uint64_t create_time = 0;  // nanoseconds since 1970, as stored; 0 when the inode cannot be read
    std::uint64_t modify_time = 0;
    EntryKind kind = EntryKind::File;  // from the directory record's type
    std::uint16_t mode = 0;            // the inode's type and permission bits; 0 when the inode cannot be read
};

struct WalkEntry {
    std::string path;  // "/" and the names from the root down, joined with "/"
    DirEntry entry;
};

// FIFOs, character and block devices and sockets: listed as files, with no data of their own.
constexpr bool is_special_file(const WalkEntry& w) {
    const unsigned type = w.entry.mode & 0xF000u;
    return type == 0x1000u || type == 0x2000u || type == 0x6000u ||
           type == 0xC000u;  // S_IFIFO S_IFCHR S_IFBLK S_IFSOCK
}

}  // namespace apfs
