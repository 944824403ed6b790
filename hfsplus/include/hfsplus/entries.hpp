#pragma once
// The records that listings, walks and stat hand out.

#include <cstdint>
#include <string>

namespace hfsplus {

enum class EntryKind { File = 0, Directory = 1, Symlink = 2 };

struct DirEntry {
    std::string name;  // a "/" stored on disk shows as ":"
    std::uint64_t size = 0;
    std::uint32_t id = 0;
    std::uint32_t create_time = 0;  // raw HFS+ seconds, as stored
    std::uint32_t modify_time = 0;
    EntryKind kind = EntryKind::File;
};

struct WalkEntry {
    std::string path;  // absolute, "/" separated
    DirEntry entry;
};

struct HfsFileStat {
    std::uint64_t size = 0;
    std::uint64_t resource_fork_size = 0;
    std::uint32_t id = 0;
    std::uint32_t create_time = 0;
    std::uint32_t modify_time = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint16_t mode = 0;
    std::uint32_t data_fork_extents = 0;  // used inline descriptors of the data fork
    EntryKind kind = EntryKind::File;     // Directory for a folder, File for every file record
};

}  // namespace hfsplus
