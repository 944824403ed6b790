#pragma once
// Writing UDIF images: DmgWriter lays out the data fork chunk by chunk, then the XML property list with
// one "mish" block map per partition, then the "koly" trailer; DmgBuilder collects partitions and
// settings and runs a writer over them in one call.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_util.hpp"
#include "common/sink.hpp"
#include "udif/error.hpp"
#include "udif/format.hpp"

namespace udif {

// The codec of the runs that hold non-zero chunks.
enum class DmgCompression : std::uint8_t { Raw = 0, Zlib = 1, Bzip2 = 2, Lzfse = 3 };

BlockType block_type_of(DmgCompression compression);

inline constexpr std::uint64_t kDefaultChunkSize = 0x100000;
// Smaller chunks only add block-map entries and hurt every codec's ratio.
inline constexpr std::uint64_t kMinChunkSize = 4096;
// What macOS writes (2048 sectors); some readers refuse compressed runs that decode to more.
inline constexpr std::uint64_t kMaxChunkSize = 0x100000;
inline constexpr std::uint32_t kDefaultCompressionLevel = 6;
inline constexpr std::uint32_t kMaxCompressionLevel = 9;
// The blkx "Attributes" macOS gives an ordinary partition.
inline constexpr std::uint32_t kPartitionAttributes = 0x50;

struct WriterSettings {
    std::uint64_t chunk_size = kDefaultChunkSize;
    std::uint32_t compression_level = kDefaultCompressionLevel;
    bool skip_checksums = false;
    DmgCompression compression = DmgCompression::Zlib;

    // The settings as the writer uses them: the chunk size rounded up to whole sectors (a partial sector
    // would leave a gap between one run's output and the next) and held to [kMinChunkSize,
    // kMaxChunkSize]; the level held to 9, and to at least 1 for bzip2, whose block sizes start at 100k.
    WriterSettings normalized() const;
};

// True when `name` is UTF-8 that an XML 1.0 document can carry: no control character other than tab,
// line feed and carriage return, and neither U+FFFE nor U+FFFF.
bool is_storable_name(std::string_view name);

// What the writer keeps of a partition until the property list is written.
struct PartitionData {
    std::string name;
    std::vector<BlockRun> runs;
    std::uint64_t first_sector = 0;
    std::uint64_t sector_count = 0;
    ChecksumField checksum{};
    std::int32_t id = 0;
    std::uint32_t attributes = kPartitionAttributes;
};

class DmgWriter {
public:
    // Creates or truncates `path` (mode 0o666 less the umask).
    static Result<DmgWriter> create(const std::string& path, const WriterSettings& settings = {});

    const WriterSettings& settings() const { return settings_; }

    // Encodes and writes one partition's chunks. Chunks are encoded on the process-wide pool a bounded
    // batch at a time and written in order, so the file is byte for byte what a one-by-one build gives.
    Result<void> add_partition(std::string_view name, std::span<const std::uint8_t> data);

    // Writes the property list and the trailer and flushes; the writer takes no more partitions.
    Result<void> finish();

    DmgWriter(DmgWriter&&) noexcept = default;
    DmgWriter& operator=(DmgWriter&&) noexcept = default;

private:
    DmgWriter(common::UniqueFd fd, const WriterSettings& settings);
    Result<void> write_fork(std::span<const std::uint8_t> bytes);

    common::UniqueFd fd_;
    std::unique_ptr<common::FdSink> out_;
    WriterSettings settings_;
    std::vector<PartitionData> partitions_;
    std::uint32_t data_crc_ = 0;
    std::uint64_t data_fork_length_ = 0;
    bool finished_ = false;
};

class DmgBuilder {
public:
    // A partition's contents are read in place, never changed. `owned`, when set, holds the bytes
    // `data` views and is shared by copies of the builder; a borrowed partition has none, and its
    // bytes must outlive every build that reads them.
    struct Partition {
        std::string name;
        std::span<const std::uint8_t> data;
        std::shared_ptr<const std::vector<std::uint8_t>> owned;
    };

    std::vector<Partition> partitions;
    std::uint64_t chunk_size = kDefaultChunkSize;
    std::uint32_t compression_level = kDefaultCompressionLevel;
    bool skip_checksums = false;
    DmgCompression compression = DmgCompression::Zlib;

    DmgBuilder& add_partition(std::string_view name, std::vector<std::uint8_t> data);
    // Adds `data` without copying it: the caller keeps it alive and unchanged until the build ends.
    DmgBuilder& add_borrowed_partition(std::string_view name, std::span<const std::uint8_t> data);

    // Writes the image at `path`. A failure leaves what was written so far (no trailer) in place.
    Result<void> build(const std::string& path) &&;
};

}  // namespace udif
