#pragma once
// Turning one partition's block runs into the raw partition image: run by run into a sink with bounded
// memory, or every run at once on the process-wide pool into one buffer. Both ways check the block table
// by the same rules before writing anything, decode each run with the same code, and so give the same
// bytes, or the same error, for every image.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/anonymous_memory.hpp"
#include "common/sink.hpp"
#include "udif/error.hpp"
#include "udif/format.hpp"
#include "udif/reader.hpp"

namespace udif {

// hdiutil writes runs of 1 MiB and no known writer goes past a few; 64 MiB bounds what one hostile run can
// make a decoder allocate.
inline constexpr std::uint64_t kMaxCompressedRunOutput = 64ull << 20;
// zlib, bzip2, xz and LZFSE all grow incompressible data by well under 1%; a compressed run storing more
// than twice the largest output is not a real run.
inline constexpr std::uint64_t kMaxCompressedRunStored = 2 * kMaxCompressedRunOutput;

// One run whose stored bytes have been read, ready to be decoded.
struct ReadBlock {
    std::vector<std::uint8_t> data;  // the run's stored bytes
    std::uint64_t out_offset = 0;    // sector_number × 512
    std::uint64_t out_len = 0;       // sector_count × 512
    BlockType block_type = BlockType::ZeroFill;
};

namespace reader {
// Decodes one run into `out` (its out_len bytes) and writes every byte of it: the decoded bytes, then
// zeros. Zero-fill and ignore runs are zeros; ADC is MorvError::Unsupported("ADC compression").
Result<void> decompress_block(const ReadBlock& block, std::span<std::uint8_t> out);
}  // namespace reader

// One run of a checked block table.
struct PlannedRun {
    std::size_t index = 0;  // position in the block table, for messages
    BlockType type = BlockType::ZeroFill;
    std::uint64_t out_offset = 0;     // bytes from the start of the partition
    std::uint64_t out_len = 0;        // 0 for comment and terminator runs
    std::uint64_t stored_offset = 0;  // file offset of the stored bytes
    std::uint64_t stored_length = 0;  // bytes the decoder reads (0 when it reads none)
};

// A partition whose block table passed the checks: in table order each run starts at or after the end of
// the one before and ends inside the partition, a compressed run stays within the size limits above, and
// every stored byte that will be read lies inside the data fork and is read by one run only.
struct PartitionPlan {
    std::uint64_t size = 0;  // the block map's sector_count × 512
    // The block map's CRC-32 of the partition, when its checksum field holds one: the CRC of every run's
    // output (and of the zeros between runs) except ignore runs, as hdiutil and our writer compute it.
    std::optional<std::uint32_t> checksum;
    std::vector<PlannedRun> runs;
};

Result<PartitionPlan> plan_partition(const DmgReader& reader, const PartitionEntry& entry);

// What a stretch of a partition's output is made of.
enum class StretchKind {
    Zeros,    // nothing is read: a gap, a zero-fill or ignore run, the part of a raw run past its stored bytes
    Stored,   // a raw run's stored bytes, as they are
    Decoded,  // one run's stored bytes through its codec
    Refused,  // a run of a type that is known but not decoded (ADC): an error wherever it stands
};

struct Stretch {
    StretchKind kind = StretchKind::Zeros;
    std::uint64_t out_offset = 0;  // bytes from the start of the partition
    std::uint64_t out_len = 0;
    std::uint64_t stored_offset = 0;  // Stored: file offset of the stretch's first byte
    const PlannedRun* run = nullptr;  // the run that makes it; none for a gap or the tail
    // In the runs-only partition checksum: the output of runs, except ignore runs.
    bool in_runs_checksum = true;
};

// The partition front to back, as every decoder makes it: stretches in output order that cover it with
// neither gaps nor overlaps. A decoded run that makes no bytes is left out; a refused one is listed
// whatever its size.
std::vector<Stretch> stretches_of(const PartitionPlan& plan);

// Puts the bytes of `stretch`, or of its first out.size() bytes when it is a stored one, into `out`
// (zeros are written only when `out` is not zeroed already). A decoded stretch needs all its out_len
// bytes; a refused one fails without touching `out`, which may then be empty.
Result<void> make_stretch(DmgReader& reader, const Stretch& stretch, std::span<std::uint8_t> out, bool out_zeroed);

// Writes the partition front to back; gaps and zero runs go to the sink as write_zeros (holes in a file).
// The sink is flushed at the end. Returns the partition size. On failure the bytes already written stay;
// a partition checksum that differs from the output is MorvError::ChecksumMismatch, found at the end.
Result<std::uint64_t> decompress_entry_to(DmgReader& reader, const PartitionEntry& entry, common::Sink& sink);

// Fills `out` (exactly plan.size bytes) on the pool: one task per compressed run, zero and raw stretches
// in pieces. Tasks read their stored bytes themselves through the reader's positional source. The error
// reported is the one of the lowest output position (tasks after a failed one are skipped), and once all
// succeed the partition checksum is compared (MorvError::ChecksumMismatch). With `out_zeroed` the zero
// stretches are left alone.
Result<void> decompress_plan_into(DmgReader& reader, const PartitionPlan& plan, std::span<std::uint8_t> out,
                                  bool out_zeroed);

// The in-memory path for one entry. A partition that cannot be allocated throws common::OutOfMemory
// ("partition of N bytes does not fit in memory").
Result<std::vector<std::uint8_t>> decompress_entry_parallel(DmgReader& reader, const PartitionEntry& entry);
// The same into fresh anonymous memory, which holds zeros without being written: the partition's zero
// runs and gaps cost neither time nor resident memory, and no byte is written twice.
Result<common::AnonymousMemory> decompress_entry_mapped(DmgReader& reader, const PartitionEntry& entry);

// Writes the partition into `fd` the same way, on the pool: each run decoded into a buffer of its thread
// and written at its place, zero runs and gaps left as holes, memory bounded by the pool's size whatever
// the partition's. Needs an empty regular file (a new temporary file); any other descriptor gets the
// sequential path through a common::FdSink. On failure the file holds an unspecified part of the
// partition: the caller discards it. `output_failure`, when given, receives the first failure to size or
// write `fd` (the error returned may be an earlier run's), so that a caller can say that it was its file
// that failed and not the image.
Result<std::uint64_t> decompress_entry_to_file(DmgReader& reader, const PartitionEntry& entry, int fd,
                                               std::optional<common::IoError>* output_failure = nullptr);

// Decodes the partition on the pool the same way and keeps nothing: whether it decodes and matches its
// checksum, for a caller that may write only data known to be good (a file overwritten in place).
Result<void> check_entry(DmgReader& reader, const PartitionEntry& entry);

// By id: the first entry with that id ("partition {id}" when none has it), found before any output.
Result<std::uint64_t> decompress_partition_to(DmgReader& reader, std::int32_t id, common::Sink& sink);
Result<std::vector<std::uint8_t>> decompress_partition_parallel(DmgReader& reader, std::int32_t id);

}  // namespace udif
