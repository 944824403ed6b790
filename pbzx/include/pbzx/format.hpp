#pragma once
// On-disk records of the payload formats: the PBZX chunk header and the cpio entry header in its two
// ASCII variants (odc, POSIX.1 "portable"; newc, SVR4 "new ASCII").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pbzx {

// ---- PBZX: "pbzx", a 64-bit header word, then chunks of (u64 uncompressed, u64 compressed, data), all
// big-endian, with no count and no index.
inline constexpr std::string_view kPbzxMagic = "pbzx";
inline constexpr std::uint64_t kStreamHeaderSize = 12;
inline constexpr std::uint64_t kChunkHeaderSize = 16;
// The header word as Apple's payloads carry it (0x1000000, bit 24). Widely copied third-party readers
// loop "while (flags & 1 << 24)", reading the next word from each chunk header, so a stream with any
// other word reads as zero chunks there. Our reader keeps the word and interprets nothing.
inline constexpr std::uint64_t kHeaderWord = 0x1000000;

struct ChunkHeader {
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t offset = 0;  // stream offset of the chunk's data (its header's offset + 16)

    // Equal sizes mark a chunk stored as-is; every other chunk is exactly one xz stream.
    bool stored() const { return uncompressed_size == compressed_size; }
};

// ---- cpio
inline constexpr std::string_view kOdcMagic = "070707";
inline constexpr std::string_view kNewcMagic = "070701";
inline constexpr std::string_view kNewcCrcMagic = "070702";  // same layout; the check field sums the data
// The old binary format's magic, a 16-bit word; its archives are recognised only to be refused by name.
inline constexpr unsigned kBinaryMagic = 070707;
inline constexpr std::size_t kMagicSize = 6;
inline constexpr std::size_t kNewcHeaderSize = 110;  // magic + 13 fields of 8 hex digits
inline constexpr std::size_t kOdcHeaderSize = 76;    // magic + 8 fields of 6 and 2 of 11 octal digits
inline constexpr std::string_view kTrailerName = "TRAILER!!!";

inline constexpr std::uint32_t kTypeMask = 0xF000;
inline constexpr std::uint32_t kTypeDirectory = 0x4000;
inline constexpr std::uint32_t kTypeRegular = 0x8000;
inline constexpr std::uint32_t kTypeSymlink = 0xA000;

enum class CpioVariant { Odc, Newc };

// One entry header, both variants in newc's field order. odc's dev and rdev are split into major
// (high bits) and minor (low 8 bits); its check is 0.
struct CpioHeader {
    std::string name;
    std::uint32_t ino = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t nlink = 0;
    std::uint32_t mtime = 0;  // odc's 33-bit mtime keeps its low 32 bits
    // odc's 11 octal digits hold 33 bits, and installer payloads do carry files of 4 to 8 GiB, so the
    // size is kept whole (newc's is 32 bits wide).
    std::uint64_t filesize = 0;
    std::uint32_t devmajor = 0;
    std::uint32_t devminor = 0;
    std::uint32_t rdevmajor = 0;
    std::uint32_t rdevminor = 0;
    std::uint32_t namesize = 0;  // stored name length including its terminating NUL
    std::uint32_t check = 0;

    bool is_trailer() const { return name == kTrailerName; }
    std::uint32_t type() const { return mode & kTypeMask; }
};

// One listed entry.
struct FileEntry {
    std::string path;  // the name as stored ("./" kept)
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // type bits included
    std::uint32_t mtime = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool is_dir = false;
    bool is_symlink = false;
    std::optional<std::string> link_target;  // a symbolic link's target when it has one
};

}  // namespace pbzx
