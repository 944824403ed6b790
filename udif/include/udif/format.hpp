#pragma once
// On-disk records of a UDIF image: the 512-byte "koly" trailer, the "mish" block map of a partition and
// its 40-byte block runs. All integers are big-endian; sectors are 512 bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/byte_source.hpp"
#include "udif/error.hpp"

namespace udif {

inline constexpr std::uint64_t kSectorSize = 512;
inline constexpr std::size_t kTrailerSize = 512;
inline constexpr std::size_t kChecksumFieldSize = 128;
inline constexpr std::size_t kMishHeaderSize = 204;
inline constexpr std::size_t kBlockRunSize = 40;
// Sector numbers and counts at or above 2^54 would overflow when turned into byte offsets (× 512).
inline constexpr std::uint64_t kMaxSectorValue = std::uint64_t{1} << 54;

using ChecksumField = std::array<std::uint8_t, kChecksumFieldSize>;

enum class BlockType : std::uint32_t {
    ZeroFill = 0x00000000,
    Raw = 0x00000001,
    Ignore = 0x00000002,
    Comment = 0x7FFFFFFE,
    Adc = 0x80000004,
    Zlib = 0x80000005,
    Bzip2 = 0x80000006,
    Lzfse = 0x80000007,
    Xz = 0x80000008,
    Terminator = 0xFFFFFFFF,
};

bool is_defined_block_type(std::uint32_t code);

// The trailer, in the public UDIF layout: 120 reserved bytes follow xml_length, the code-signature
// range sits at 296, the master checksum at 352 and the image variant and sector count at 488/492.
struct KolyHeader {
    std::array<std::uint8_t, 4> magic{};
    std::uint32_t version = 0;
    std::uint32_t header_size = 0;
    std::uint32_t flags = 0;
    std::uint64_t running_data_fork_offset = 0;
    std::uint64_t data_fork_offset = 0;
    std::uint64_t data_fork_length = 0;
    std::uint64_t rsrc_fork_offset = 0;
    std::uint64_t rsrc_fork_length = 0;
    std::uint32_t segment_number = 0;
    std::uint32_t segment_count = 0;
    std::array<std::uint8_t, 16> segment_id{};
    std::uint32_t data_checksum_type = 0;
    std::uint32_t data_checksum_size = 0;
    ChecksumField data_checksum{};
    std::uint64_t xml_offset = 0;
    std::uint64_t xml_length = 0;
    std::uint64_t code_signature_offset = 0;
    std::uint64_t code_signature_length = 0;
    std::uint32_t master_checksum_type = 0;
    std::uint32_t master_checksum_size = 0;
    ChecksumField master_checksum{};
    std::uint32_t image_variant = 0;
    std::uint64_t sector_count = 0;

    // Reads the last 512 bytes of `source`.
    static Result<KolyHeader> read(common::ByteSource& source);
    static Result<KolyHeader> parse(std::span<const std::uint8_t> trailer);
    std::array<std::uint8_t, kTrailerSize> to_bytes() const;
};

struct BlockRun {
    BlockType block_type = BlockType::ZeroFill;
    std::uint32_t comment = 0;
    std::uint64_t sector_number = 0;
    std::uint64_t sector_count = 0;
    std::uint64_t compressed_offset = 0;
    std::uint64_t compressed_length = 0;

    static Result<BlockRun> from_bytes(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, kBlockRunSize> to_bytes() const;
    bool operator==(const BlockRun&) const = default;
};

struct MishHeader {
    std::array<std::uint8_t, 4> magic{};
    std::uint32_t version = 0;
    std::uint64_t first_sector = 0;
    std::uint64_t sector_count = 0;
    std::uint64_t data_offset = 0;
    std::uint32_t buffers_needed = 0;
    std::uint32_t block_descriptors = 0;
    std::array<std::uint8_t, 24> reserved{};
    std::uint32_t checksum_type = 0;
    std::uint32_t checksum_size = 0;
    ChecksumField checksum{};
    std::uint32_t run_count = 0;
    std::vector<BlockRun> runs;

    static Result<MishHeader> from_bytes(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> to_bytes() const;
};

// One element of the property list's blkx array.
struct PartitionEntry {
    std::string name;
    MishHeader mish;
    std::int32_t id = 0;
    std::uint32_t attributes = 0;
};

}  // namespace udif
