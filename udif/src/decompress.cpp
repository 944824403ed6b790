#include "udif/decompress.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "codecs.hpp"
#include "common/checked.hpp"
#include "common/pool.hpp"

namespace udif {

namespace {

// Zero and raw stretches of the in-memory path are cut into tasks of this size, so that a large raw run
// or a long gap is shared out over the pool like the compressed runs around it.
constexpr std::uint64_t kPieceSize = 4u << 20;
// The sequential path copies raw runs through a buffer of this size.
constexpr std::size_t kRawCopyPiece = 1u << 20;
// Scratch buffers kept by a thread between runs; a hostile run's larger buffer is given back.
constexpr std::size_t kKeptScratch = 8u << 20;

bool is_compressed(BlockType t) {
    return t == BlockType::Zlib || t == BlockType::Bzip2 || t == BlockType::Lzfse || t == BlockType::Xz;
}

// Comment and terminator runs mark places in the table and produce nothing, whatever their sector count.
bool has_output(BlockType t) { return t != BlockType::Comment && t != BlockType::Terminator; }

MorvError adc_refused() { return MorvError::unsupported("ADC compression"); }

// Decodes stored bytes (already read) into `out`, writing all of it.
Result<void> decode_stored(BlockType type, std::span<const std::uint8_t> stored, std::span<std::uint8_t> out) {
    switch (type) {
        case BlockType::Zlib: return codecs::inflate_zlib(stored, out);
        case BlockType::Bzip2: return codecs::decode_bzip2(stored, out);
        case BlockType::Xz: return codecs::decode_xz(stored, out);
        case BlockType::Lzfse: return codecs::decode_lzfse(stored, out);
        case BlockType::Adc: return std::unexpected(adc_refused());
        case BlockType::Raw: {
            const std::size_t keep = std::min(stored.size(), out.size());
            if (keep) std::memcpy(out.data(), stored.data(), keep);
            if (keep < out.size()) std::memset(out.data() + keep, 0, out.size() - keep);
            return {};
        }
        // Ignore runs are sparse in every reader: their stored bytes (real images store none) are not data.
        case BlockType::ZeroFill:
        case BlockType::Ignore:
        case BlockType::Comment:
        case BlockType::Terminator:
            if (!out.empty()) std::memset(out.data(), 0, out.size());
            return {};
    }
    return {};
}

Result<void> read_stored(DmgReader& reader, std::uint64_t offset, std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    if (auto r = reader.source().read_exact_at(offset, out); !r) return std::unexpected(MorvError::io(r.error()));
    return {};
}

// A task of the in-memory path: a stretch of zeros, a stretch of raw bytes read straight into place, or
// one compressed (or refused) run.
struct Piece {
    enum class Kind { Zero, Raw, Run } kind = Kind::Zero;
    std::uint64_t out_offset = 0;
    std::uint64_t out_len = 0;
    std::uint64_t stored_offset = 0;  // Raw and Run
    std::uint64_t stored_length = 0;  // Run
    BlockType type = BlockType::ZeroFill;
};

void add_stretch(std::vector<Piece>& pieces, Piece::Kind kind, std::uint64_t out_offset, std::uint64_t len,
                 std::uint64_t stored_offset) {
    for (std::uint64_t done = 0; done < len; done += kPieceSize) {
        Piece p;
        p.kind = kind;
        p.out_offset = out_offset + done;
        p.out_len = std::min(kPieceSize, len - done);
        p.stored_offset = stored_offset + done;
        pieces.push_back(p);
    }
}

std::vector<Piece> pieces_of(const PartitionPlan& plan, bool out_zeroed) {
    std::vector<Piece> pieces;
    auto zeros = [&](std::uint64_t offset, std::uint64_t len) {
        if (!out_zeroed) add_stretch(pieces, Piece::Kind::Zero, offset, len, 0);
    };
    std::uint64_t cursor = 0;
    for (const PlannedRun& run : plan.runs) {
        if (!has_output(run.type)) continue;
        zeros(cursor, run.out_offset - cursor);
        cursor = run.out_offset + run.out_len;
        switch (run.type) {
            case BlockType::Raw: {
                const std::uint64_t copied = std::min(run.stored_length, run.out_len);
                add_stretch(pieces, Piece::Kind::Raw, run.out_offset, copied, run.stored_offset);
                zeros(run.out_offset + copied, run.out_len - copied);
                break;
            }
            case BlockType::ZeroFill:
            case BlockType::Ignore: zeros(run.out_offset, run.out_len); break;
            default: {
                Piece p;
                p.kind = Piece::Kind::Run;
                p.out_offset = run.out_offset;
                p.out_len = run.out_len;
                p.stored_offset = run.stored_offset;
                p.stored_length = run.stored_length;
                p.type = run.type;
                pieces.push_back(p);
            }
        }
    }
    zeros(cursor, plan.size - cursor);
    return pieces;
}

Result<void> run_piece(DmgReader& reader, const Piece& p, std::span<std::uint8_t> out) {
    switch (p.kind) {
        case Piece::Kind::Zero: std::memset(out.data(), 0, out.size()); return {};
        case Piece::Kind::Raw: return read_stored(reader, p.stored_offset, out);
        case Piece::Kind::Run: break;
    }
    if (p.type == BlockType::Adc) return std::unexpected(adc_refused());
    if (out.empty()) return {};
    thread_local codecs::ScratchBuffer stored_area;
    std::span<std::uint8_t> stored = stored_area.get(static_cast<std::size_t>(p.stored_length));
    Result<void> r = read_stored(reader, p.stored_offset, stored);
    if (r) r = decode_stored(p.type, stored, out);
    stored_area.trim(kKeptScratch);
    return r;
}

// A partition buffer is touched once, by many threads at the same time; in 4 KiB pages the kernel's page
// faults (zeroing and charging each page) cost as much as the decoding. Asking for huge pages on large
// buffers cuts the faults 512-fold; it is only a hint, and a failure changes nothing.
constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kHugePageWorthIt = 32u << 20;

void advise_huge_pages(std::span<std::uint8_t> out) {
    if (out.size() < kHugePageWorthIt) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (begin + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    const std::uintptr_t last = (begin + out.size()) & ~std::uintptr_t{kHugePage - 1};
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

MorvError misplaced(std::size_t index) {
    return MorvError::invalid_block_map(fmt::format("run {} out of order or outside the partition", index));
}

}  // namespace

namespace reader {

Result<void> decompress_block(const ReadBlock& block, std::span<std::uint8_t> out) {
    return decode_stored(block.block_type, block.data, out);
}

}  // namespace reader

Result<PartitionPlan> plan_partition(const DmgReader& reader, const PartitionEntry& entry) {
    const KolyHeader& trailer = reader.trailer();
    const std::uint64_t sectors = entry.mish.sector_count;  // below 2^54: the block map refuses more
    PartitionPlan plan;
    plan.size = sectors * kSectorSize;
    plan.runs.reserve(entry.mish.runs.size());
    std::uint64_t previous_end = 0;
    for (std::size_t i = 0; i < entry.mish.runs.size(); ++i) {
        const BlockRun& run = entry.mish.runs[i];
        const std::uint64_t count = has_output(run.block_type) ? run.sector_count : 0;
        // Both values are below 2^54 (checked when the run was decoded), so neither sum nor product wraps.
        const std::uint64_t end = run.sector_number + count;
        if (run.sector_number < previous_end || end > sectors) return std::unexpected(misplaced(i));
        previous_end = end;

        PlannedRun planned;
        planned.index = i;
        planned.type = run.block_type;
        planned.out_offset = run.sector_number * kSectorSize;
        planned.out_len = count * kSectorSize;
        const bool compressed = is_compressed(run.block_type);
        if (compressed && planned.out_len > kMaxCompressedRunOutput)
            return std::unexpected(MorvError::invalid_block_map(fmt::format(
                "run {} expands to {} bytes, more than the {} a compressed run may hold", i, planned.out_len,
                kMaxCompressedRunOutput)));
        const bool reads = compressed || (run.block_type == BlockType::Raw && run.compressed_length > 0);
        if (reads) {
            if (compressed && run.compressed_length > kMaxCompressedRunStored)
                return std::unexpected(MorvError::invalid_block_map(fmt::format(
                    "run {} stores {} bytes, more than the {} a compressed run may store", i,
                    run.compressed_length, kMaxCompressedRunStored)));
            if (!common::range_within(run.compressed_offset, run.compressed_length, trailer.data_fork_length))
                return std::unexpected(
                    MorvError::invalid_block_map(fmt::format("run {} stored bytes lie outside the data fork", i)));
            // The data fork itself lies inside the file (checked at opening), so this cannot wrap.
            planned.stored_offset = trailer.data_fork_offset + run.compressed_offset;
            planned.stored_length = run.compressed_length;
        }
        plan.runs.push_back(planned);
    }
    return plan;
}

Result<std::uint64_t> decompress_entry_to(DmgReader& reader, const PartitionEntry& entry, common::Sink& sink) {
    auto plan = plan_partition(reader, entry);
    if (!plan) return std::unexpected(plan.error());
    auto sink_failure = [](const common::IoError& e) { return std::unexpected(MorvError::io(e)); };
    codecs::ScratchBuffer stored_area;
    codecs::ScratchBuffer out_area;
    std::uint64_t cursor = 0;
    for (const PlannedRun& run : plan->runs) {
        if (!has_output(run.type)) continue;
        if (run.out_offset > cursor)
            if (auto r = sink.write_zeros(run.out_offset - cursor); !r) return sink_failure(r.error());
        cursor = run.out_offset + run.out_len;
        switch (run.type) {
            case BlockType::ZeroFill:
            case BlockType::Ignore:
                if (auto r = sink.write_zeros(run.out_len); !r) return sink_failure(r.error());
                continue;
            case BlockType::Adc: return std::unexpected(adc_refused());
            case BlockType::Raw: {
                // Raw runs have no size limit of their own, so they are copied through a fixed buffer.
                const std::uint64_t copied = std::min(run.stored_length, run.out_len);
                for (std::uint64_t done = 0; done < copied;) {
                    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kRawCopyPiece, copied - done));
                    std::span<std::uint8_t> piece = stored_area.get(take);
                    if (auto r = read_stored(reader, run.stored_offset + done, piece); !r) return std::unexpected(r.error());
                    if (auto r = sink.write(piece); !r) return sink_failure(r.error());
                    done += take;
                }
                if (auto r = sink.write_zeros(run.out_len - copied); !r) return sink_failure(r.error());
                continue;
            }
            default: break;
        }
        // A compressed run: both sizes were bounded by plan_partition.
        if (run.out_len == 0) continue;
        std::span<std::uint8_t> stored = stored_area.get(static_cast<std::size_t>(run.stored_length));
        std::span<std::uint8_t> out = out_area.get(static_cast<std::size_t>(run.out_len));
        if (auto r = read_stored(reader, run.stored_offset, stored); !r) return std::unexpected(r.error());
        if (auto r = decode_stored(run.type, stored, out); !r) return std::unexpected(r.error());
        if (auto r = sink.write(out); !r) return sink_failure(r.error());
    }
    if (cursor < plan->size)
        if (auto r = sink.write_zeros(plan->size - cursor); !r) return sink_failure(r.error());
    if (auto r = sink.flush(); !r) return sink_failure(r.error());
    return plan->size;
}

Result<void> decompress_plan_into(DmgReader& reader, const PartitionPlan& plan, std::span<std::uint8_t> out,
                                  bool out_zeroed) {
    if (out.size() != plan.size) throw std::invalid_argument("output buffer does not match the partition size");
    const std::vector<Piece> pieces = pieces_of(plan, out_zeroed);
    advise_huge_pages(out);
    return common::ordered_for_each<MorvError>(pieces.size(), [&](std::size_t i) -> Result<void> {
        const Piece& p = pieces[i];
        return run_piece(reader, p, out.subspan(static_cast<std::size_t>(p.out_offset), static_cast<std::size_t>(p.out_len)));
    });
}

bool fits_in_memory(std::uint64_t size) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return true;  // no figure to compare with: let the allocator decide
    const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    const std::uint64_t total =
        common::checked_mul<std::uint64_t>(std::uint64_t{info.totalram} + info.totalswap, unit).value_or(UINT64_MAX);
    return size <= total;
}

Result<std::vector<std::uint8_t>> decompress_entry_parallel(DmgReader& reader, const PartitionEntry& entry) {
    auto plan = plan_partition(reader, entry);
    if (!plan) return std::unexpected(plan.error());
    if (!fits_in_memory(plan->size) || plan->size > std::vector<std::uint8_t>().max_size()) throw std::bad_alloc();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(plan->size));
    if (auto r = decompress_plan_into(reader, *plan, out, true); !r) return std::unexpected(r.error());
    return out;
}

Result<std::uint64_t> decompress_partition_to(DmgReader& reader, std::int32_t id, common::Sink& sink) {
    auto entry = reader.find_by_id(id);
    if (!entry) return std::unexpected(entry.error());
    return decompress_entry_to(reader, **entry, sink);
}

Result<std::vector<std::uint8_t>> decompress_partition_parallel(DmgReader& reader, std::int32_t id) {
    auto entry = reader.find_by_id(id);
    if (!entry) return std::unexpected(entry.error());
    return decompress_entry_parallel(reader, **entry);
}

}  // namespace udif
