#include "udif/decompress.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "codecs.hpp"
#include "common/checked.hpp"
#include "common/condition.hpp"
#include "common/file_util.hpp"
#include "common/memory.hpp"
#include "common/out_of_memory.hpp"
#include "common/pool.hpp"
#include "udif/checksum.hpp"

namespace udif {

namespace {

// Zero and raw stretches of the in-memory path are cut into tasks of this size, so that a large raw run
// or a long gap is shared out over the pool like the compressed runs around it.
constexpr std::uint64_t kPieceSize = 4u << 20;
// The sequential path copies raw runs through a buffer of this size.
constexpr std::size_t kRawCopyPiece = 1u << 20;
// Scratch buffers kept by a thread between runs; a hostile run's larger buffer is given back.
constexpr std::size_t kKeptScratch = 8u << 20;

// The stretch a run of each type makes; none for the runs that only mark places in the table (comment
// and terminator runs, whatever their sector count). Every decoder takes a run's type from here, so a new
// run type is one case of this switch (and, for a new codec, one of decode_stored).
std::optional<StretchKind> stretch_kind_of(BlockType t) {
    switch (t) {
        case BlockType::Comment:
        case BlockType::Terminator: return std::nullopt;
        case BlockType::ZeroFill:
        case BlockType::Ignore: return StretchKind::Zeros;
        case BlockType::Raw: return StretchKind::Stored;
        case BlockType::Zlib:
        case BlockType::Bzip2:
        case BlockType::Lzfse:
        case BlockType::Xz: return StretchKind::Decoded;
        case BlockType::Adc: return StretchKind::Refused;
    }
    return std::nullopt;
}

// hdiutil's partition checksum leaves ignore runs out, like the gaps between runs.
bool in_runs_checksum(BlockType t) { return t != BlockType::Ignore; }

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

// The stretches as tasks of the pool: zeros and stored bytes in pieces of kPieceSize, so that a large raw
// run or a long gap is shared out like the compressed runs around it. Into a buffer that holds zeros
// already, a zero stretch stays one piece whose task does nothing; it is still listed, so that the
// pieces' checksums join in output order.
std::vector<Stretch> pieces_of(const std::vector<Stretch>& stretches, bool out_zeroed) {
    std::vector<Stretch> pieces;
    for (const Stretch& s : stretches) {
        const bool cut = s.kind == StretchKind::Stored || (s.kind == StretchKind::Zeros && !out_zeroed);
        if (!cut) {
            pieces.push_back(s);
            continue;
        }
        for (std::uint64_t done = 0; done < s.out_len; done += kPieceSize) {
            Stretch p = s;
            p.out_offset += done;
            p.out_len = std::min(kPieceSize, s.out_len - done);
            if (s.kind == StretchKind::Stored) p.stored_offset += done;
            pieces.push_back(p);
        }
    }
    return pieces;
}

// The block map's CRC-32 as writers compute it. UDIF defines it over the whole partition (sector_count x
// 512 bytes, zeros where no run writes); some writers sum only the runs' output in table order, leaving
// out the gaps between runs, ignore runs and the tail after the last run. Both sums are kept, front to
// back, and a stored value equal to either is the partition's.
class PartitionCrc {
public:
    // `len` bytes whose CRC-32 is `crc`, written by a run.
    void add(std::uint32_t crc, std::uint64_t len) {
        runs_ = checksum::combine_crc32(runs_, crc, len);
        whole_ = checksum::combine_crc32(whole_, crc, len);
    }
    // `len` zero bytes, written by a run (`in_run`) or standing where none writes.
    void add_zeros(std::uint64_t len, bool in_run) {
        if (in_run) runs_ = checksum::crc32_zeros(runs_, len);
        whole_ = checksum::crc32_zeros(whole_, len);
    }
    Result<void> verify(std::uint32_t stored) const {
        if (stored == whole_ || stored == runs_) return {};
        return std::unexpected(MorvError::checksum_mismatch(stored, whole_));
    }

private:
    std::uint32_t runs_ = 0;
    std::uint32_t whole_ = 0;
};

MorvError misplaced(std::size_t index) {
    return MorvError::invalid_block_map(fmt::format("run {} out of order or outside the partition", index));
}

// A stored byte belongs to at most one run. Without this rule a small image whose runs all point at one
// large compressed block decodes that block once per run: gigabytes of output from kilobytes of table.
Result<void> check_stored_ranges_apart(const PartitionPlan& plan) {
    std::vector<const PlannedRun*> reading;
    for (const PlannedRun& run : plan.runs)
        if (run.stored_length != 0) reading.push_back(&run);
    std::sort(reading.begin(), reading.end(),
              [](const PlannedRun* a, const PlannedRun* b) { return a->stored_offset < b->stored_offset; });
    for (std::size_t i = 1; i < reading.size(); ++i) {
        const PlannedRun& before = *reading[i - 1];
        const PlannedRun& after = *reading[i];
        // Both ranges lie inside the data fork (checked before), so the sum cannot wrap.
        if (after.stored_offset < before.stored_offset + before.stored_length)
            return std::unexpected(MorvError::invalid_block_map(fmt::format("runs {} and {} share stored bytes",
                                                                            std::min(before.index, after.index),
                                                                            std::max(before.index, after.index))));
    }
    return {};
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
    if (checksum::has_checksum(entry.mish.checksum_type, entry.mish.checksum))
        plan.checksum = checksum::stored_value(entry.mish.checksum);
    plan.runs.reserve(entry.mish.runs.size());
    std::uint64_t previous_end = 0;
    for (std::size_t i = 0; i < entry.mish.runs.size(); ++i) {
        const BlockRun& run = entry.mish.runs[i];
        const std::optional<StretchKind> kind = stretch_kind_of(run.block_type);
        const std::uint64_t count = kind ? run.sector_count : 0;
        // Both values are below 2^54 (checked when the run was decoded), so neither sum nor product wraps.
        const std::uint64_t end = run.sector_number + count;
        if (run.sector_number < previous_end || end > sectors) return std::unexpected(misplaced(i));
        previous_end = end;

        PlannedRun planned;
        planned.index = i;
        planned.type = run.block_type;
        planned.out_offset = run.sector_number * kSectorSize;
        planned.out_len = count * kSectorSize;
        const bool compressed = kind == StretchKind::Decoded;
        if (compressed && planned.out_len > kMaxCompressedRunOutput)
            return std::unexpected(MorvError::invalid_block_map(
                fmt::format("run {} expands to {} bytes, more than the {} a compressed run may hold", i,
                            planned.out_len, kMaxCompressedRunOutput)));
        const bool reads = compressed || (kind == StretchKind::Stored && run.compressed_length > 0);
        if (reads) {
            if (compressed && run.compressed_length > kMaxCompressedRunStored)
                return std::unexpected(MorvError::invalid_block_map(
                    fmt::format("run {} stores {} bytes, more than the {} a compressed run may store", i,
                                run.compressed_length, kMaxCompressedRunStored)));
            // A run's compressed_offset counts from its block map's data_offset, which older hdiutil
            // versions set to where the partition's stored bytes start in the data fork (newer ones, and
            // our writer, write 0).
            const auto in_fork = common::checked_add(entry.mish.data_offset, run.compressed_offset);
            if (!in_fork || !common::range_within(*in_fork, run.compressed_length, trailer.data_fork_length))
                return std::unexpected(
                    MorvError::invalid_block_map(fmt::format("run {} stored bytes lie outside the data fork", i)));
            // The data fork itself lies inside the file (checked at opening), so this cannot wrap.
            planned.stored_offset = trailer.data_fork_offset + *in_fork;
            planned.stored_length = run.compressed_length;
        }
        plan.runs.push_back(planned);
    }
    if (auto r = check_stored_ranges_apart(plan); !r) return std::unexpected(r.error());
    return plan;
}

std::vector<Stretch> stretches_of(const PartitionPlan& plan) {
    std::vector<Stretch> stretches;
    // A gap or the tail belongs to no run: only the whole-partition checksum counts it.
    auto add = [&](StretchKind kind, std::uint64_t offset, std::uint64_t len, const PlannedRun* run,
                   std::uint64_t stored_offset = 0) {
        stretches.push_back({kind, offset, len, stored_offset, run, run && in_runs_checksum(run->type)});
    };
    auto zeros = [&](std::uint64_t offset, std::uint64_t len, const PlannedRun* run) {
        if (len != 0) add(StretchKind::Zeros, offset, len, run);
    };
    std::uint64_t cursor = 0;
    for (const PlannedRun& run : plan.runs) {
        const std::optional<StretchKind> kind = stretch_kind_of(run.type);
        if (!kind) continue;
        zeros(cursor, run.out_offset - cursor, nullptr);
        cursor = run.out_offset + run.out_len;
        switch (*kind) {
            case StretchKind::Zeros: zeros(run.out_offset, run.out_len, &run); break;
            case StretchKind::Stored: {
                const std::uint64_t copied = std::min(run.stored_length, run.out_len);
                if (copied != 0) add(StretchKind::Stored, run.out_offset, copied, &run, run.stored_offset);
                zeros(run.out_offset + copied, run.out_len - copied, &run);
                break;
            }
            case StretchKind::Decoded:
                if (run.out_len != 0) add(StretchKind::Decoded, run.out_offset, run.out_len, &run);
                break;
            // It fails wherever it stands, also where it makes no bytes.
            case StretchKind::Refused: add(StretchKind::Refused, run.out_offset, run.out_len, &run); break;
        }
    }
    zeros(cursor, plan.size - cursor, nullptr);
    return stretches;
}

Result<void> make_stretch(DmgReader& reader, const Stretch& stretch, std::span<std::uint8_t> out, bool out_zeroed) {
    switch (stretch.kind) {
        case StretchKind::Zeros:
            if (!out_zeroed && !out.empty()) std::memset(out.data(), 0, out.size());
            return {};
        case StretchKind::Stored: return read_stored(reader, stretch.stored_offset, out);
        case StretchKind::Decoded: {
            thread_local codecs::ScratchBuffer stored_area;
            std::span<std::uint8_t> stored = stored_area.get(static_cast<std::size_t>(stretch.run->stored_length));
            Result<void> r = read_stored(reader, stretch.run->stored_offset, stored);
            if (r) r = decode_stored(stretch.run->type, stored, out);
            stored_area.trim(kKeptScratch);
            return r;
        }
        case StretchKind::Refused: return std::unexpected(adc_refused());
    }
    return {};
}

namespace {

// Runs decoded ahead of the writer hold at most this many bytes (stored and decoded; the next run to be
// written is always let in, whatever its size) in at most three slots per pool thread.
constexpr std::uint64_t kAheadBytes = 64u << 20;

struct Slot {
    codecs::ScratchBuffer out;
    std::span<std::uint8_t> bytes;
    std::optional<MorvError> error;
    std::exception_ptr thrown;
    std::uint32_t crc = 0;
    bool done = false;
};

// The compressed runs of a partition, decoded on the pool in table order, a bounded stretch ahead of the
// thread that writes them. Workers take runs in increasing order, so the run the writer waits for has
// always been taken by a worker that is not itself waiting: no schedule can block.
class RunsAhead {
public:
    RunsAhead(DmgReader& reader, const std::vector<Stretch>& stretches, bool verify)
        : reader_(reader), stretches_(stretches), verify_(verify) {
        for (std::size_t i = 0; i < stretches.size(); ++i)
            if (stretches[i].kind == StretchKind::Decoded) decodes_.push_back(i);
        const std::size_t threads = common::pool_concurrency();
        slots_ = std::vector<Slot>(std::max<std::size_t>(1, std::min(decodes_.size(), 3 * threads)));
        if (!decodes_.empty())
            workers_ = std::async(std::launch::async, [this, threads] {
                common::parallel_for_each_index(threads, [this](std::size_t) { work(); });
            });
    }
    // Stops the workers and waits for them, on every way out of the writer.
    ~RunsAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (workers_.valid()) workers_.wait();
    }
    RunsAhead(const RunsAhead&) = delete;
    RunsAhead& operator=(const RunsAhead&) = delete;

    // The next run in table order, once decoded: its bytes, or its error. A decoder's exception is
    // rethrown here.
    Slot& next() {
        Slot& slot = slots_[written_ % slots_.size()];
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot.done; });
        if (slot.thrown) std::rethrow_exception(slot.thrown);
        return slot;
    }
    // Gives the slot of the run just written back to the workers.
    void release() {
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[written_ % slots_.size()];
            slot.done = false;
            ahead_bytes_ -= cost(written_);
            ++written_;
        }
        changed_.notify_all();
    }

private:
    std::uint64_t cost(std::size_t k) const {
        const PlannedRun& run = *stretches_[decodes_[k]].run;
        return run.out_len + run.stored_length;
    }

    void work() {
        for (;;) {
            std::size_t k = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    if (stop_ || taken_ == decodes_.size()) return true;
                    return taken_ - written_ < slots_.size() &&
                           (taken_ == written_ || ahead_bytes_ + cost(taken_) <= kAheadBytes);
                });
                if (stop_ || taken_ == decodes_.size()) return;
                k = taken_++;
                ahead_bytes_ += cost(k);
            }
            Slot& slot = slots_[k % slots_.size()];
            decode(stretches_[decodes_[k]], slot);
            {
                std::lock_guard lock(mutex_);
                slot.done = true;
            }
            changed_.notify_all();
        }
    }

    void decode(const Stretch& stretch, Slot& slot) {
        slot.error.reset();
        slot.thrown = nullptr;
        try {
            slot.out.trim(kKeptScratch);
            slot.bytes = slot.out.get(static_cast<std::size_t>(stretch.out_len));
            Result<void> r = make_stretch(reader_, stretch, slot.bytes, false);
            if (r && verify_) slot.crc = checksum::crc32(slot.bytes);
            if (!r) slot.error.emplace(std::move(r.error()));
        } catch (...) {
            slot.thrown = std::current_exception();
        }
    }

    DmgReader& reader_;
    const std::vector<Stretch>& stretches_;
    const bool verify_;
    std::vector<std::size_t> decodes_;  // indices of the decoded stretches, in order
    std::vector<Slot> slots_;           // run k decodes into slot k % size
    std::mutex mutex_;
    common::Condition changed_;
    std::size_t taken_ = 0;    // runs handed to a worker
    std::size_t written_ = 0;  // runs written by the writer
    std::uint64_t ahead_bytes_ = 0;
    bool stop_ = false;
    std::future<void> workers_;
};

}  // namespace

Result<std::uint64_t> decompress_entry_to(DmgReader& reader, const PartitionEntry& entry, common::Sink& sink) {
    auto plan = plan_partition(reader, entry);
    if (!plan) return std::unexpected(plan.error());
    auto sink_failure = [](const common::IoError& e) { return std::unexpected(MorvError::io(e)); };
    const bool verify = plan->checksum.has_value();
    PartitionCrc crc;

    // Compressed runs are decoded on the pool a bounded stretch ahead of this thread, which writes the
    // zeros and raw copies itself.
    const std::vector<Stretch> stretches = stretches_of(*plan);
    codecs::ScratchBuffer raw_area;
    RunsAhead runs(reader, stretches, verify);
    for (const Stretch& s : stretches) {
        switch (s.kind) {
            case StretchKind::Zeros:
                if (verify) crc.add_zeros(s.out_len, s.in_runs_checksum);
                if (auto r = sink.write_zeros(s.out_len); !r) return sink_failure(r.error());
                break;
            case StretchKind::Stored:
                // Raw runs have no size limit of their own, so they are copied through a fixed buffer.
                for (std::uint64_t done = 0; done < s.out_len;) {
                    const auto take =
                        static_cast<std::size_t>(std::min<std::uint64_t>(kRawCopyPiece, s.out_len - done));
                    std::span<std::uint8_t> piece = raw_area.get(take);
                    if (auto r = read_stored(reader, s.stored_offset + done, piece); !r)
                        return std::unexpected(r.error());
                    if (verify) crc.add(checksum::crc32(piece), piece.size());
                    if (auto r = sink.write(piece); !r) return sink_failure(r.error());
                    done += take;
                }
                break;
            case StretchKind::Decoded: {
                Slot& slot = runs.next();
                if (slot.error) return std::unexpected(std::move(*slot.error));
                if (verify) crc.add(slot.crc, s.out_len);
                if (auto r = sink.write(slot.bytes); !r) return sink_failure(r.error());
                runs.release();
                break;
            }
            case StretchKind::Refused:
                if (auto r = make_stretch(reader, s, {}, true); !r) return std::unexpected(std::move(r.error()));
                break;
        }
    }
    if (verify)
        if (auto r = crc.verify(*plan->checksum); !r) return std::unexpected(r.error());
    if (auto r = sink.flush(); !r) return sink_failure(r.error());
    return plan->size;
}

namespace {

// Runs fill(piece, verified) for every piece on the pool: it puts the piece's bytes where they belong
// and returns their CRC-32 when `verified` (the piece counts for the partition checksum and holds data).
// Once a piece fails, the pieces after it are skipped; every piece before it still runs, so the error
// reported is the one of the lowest output position, whatever the schedule. Then the pieces' CRCs are
// joined in output order and compared with the partition checksum.
template <class Fill>
Result<void> decode_pieces(const PartitionPlan& plan, const std::vector<Stretch>& pieces, Fill&& fill) {
    const bool verify = plan.checksum.has_value();
    std::vector<std::uint32_t> crcs(verify ? pieces.size() : 0);
    std::atomic<std::size_t> first_failed{pieces.size()};
    auto decoded = common::ordered_for_each<MorvError>(pieces.size(), [&](std::size_t i) -> Result<void> {
        if (i > first_failed.load(std::memory_order_relaxed)) return {};
        const Stretch& p = pieces[i];
        Result<std::uint32_t> crc = fill(p, verify && p.in_runs_checksum && p.kind != StretchKind::Zeros);
        if (!crc) {
            std::size_t seen = first_failed.load(std::memory_order_relaxed);
            while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {}
            return std::unexpected(std::move(crc.error()));
        }
        if (verify) crcs[i] = *crc;
        return {};
    });
    if (!decoded || !verify) return decoded;
    PartitionCrc crc;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Stretch& p = pieces[i];
        if (p.kind == StretchKind::Zeros) crc.add_zeros(p.out_len, p.in_runs_checksum);
        else crc.add(crcs[i], p.out_len);
    }
    return crc.verify(*plan.checksum);
}

}  // namespace

Result<void> decompress_plan_into(DmgReader& reader, const PartitionPlan& plan, std::span<std::uint8_t> out,
                                  bool out_zeroed) {
    if (out.size() != plan.size) throw std::invalid_argument("output buffer does not match the partition size");
    // The buffer is left in ordinary pages. Asking for huge pages (madvise) made the kernel find and clear
    // 2 MiB pages on first touch, and that was slower, not faster: a 1 GB partition decoded in 0.85-2.4 s
    // with the advice and in 0.30-0.32 s without it (Linux 6.18, 8 threads).
    //
    // Each task checks the bytes it just wrote, while they are still in its cache. Zero pieces need no
    // task work: their CRC depends on their length only.
    const std::vector<Stretch> pieces = pieces_of(stretches_of(plan), out_zeroed);
    return decode_pieces(plan, pieces, [&](const Stretch& p, bool verified) -> Result<std::uint32_t> {
        std::span<std::uint8_t> slice =
            out.subspan(static_cast<std::size_t>(p.out_offset), static_cast<std::size_t>(p.out_len));
        if (auto r = make_stretch(reader, p, slice, out_zeroed); !r) return std::unexpected(std::move(r.error()));
        return verified ? checksum::crc32(slice) : 0u;
    });
}

// Decodes one piece into a buffer of the calling thread and hands its bytes to `use` (zeros are a hole
// already and give none), returning the piece's CRC-32 when it is `verified`.
template <class Use>
Result<std::uint32_t> decode_in_scratch(DmgReader& reader, const Stretch& p, bool verified, Use&& use) {
    switch (p.kind) {
        case StretchKind::Zeros: return 0u;
        case StretchKind::Refused:  // fails before a buffer of its size is asked for
            if (auto r = make_stretch(reader, p, {}, true); !r) return std::unexpected(std::move(r.error()));
            return 0u;
        case StretchKind::Stored:
        case StretchKind::Decoded: break;
    }
    thread_local codecs::ScratchBuffer out_area;
    std::span<std::uint8_t> bytes = out_area.get(static_cast<std::size_t>(p.out_len));
    Result<void> r = make_stretch(reader, p, bytes, false);
    const std::uint32_t crc = r && verified ? checksum::crc32(bytes) : 0u;
    if (r) r = use(std::span<const std::uint8_t>(bytes));
    out_area.trim(kKeptScratch);
    if (!r) return std::unexpected(std::move(r.error()));
    return crc;
}

Result<std::uint64_t> decompress_entry_to_file(DmgReader& reader, const PartitionEntry& entry, int fd,
                                               std::optional<common::IoError>* output_failure) {
    // Every failure of the output goes through here, first one kept.
    auto output_failed = [&](common::IoError e) {
        if (output_failure && !*output_failure) *output_failure = e;
        return MorvError::io(std::move(e));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
        common::FdSink file(fd);
        common::WatchedSink sink(file);
        auto written = decompress_entry_to(reader, entry, sink);
        if (sink.failure()) output_failed(*sink.failure());
        return written;
    }
    auto plan = plan_partition(reader, entry);
    if (!plan) return std::unexpected(plan.error());
    // The file gets its full length first, as holes: zero runs and gaps are never written, and a size the
    // file may not have (a file-size limit, the filesystem's largest file) is refused before any decoding.
    if (plan->size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(output_failed(common::os_error(EFBIG)));
    if (::ftruncate(fd, static_cast<off_t>(plan->size)) != 0)
        return std::unexpected(output_failed(common::os_error(errno)));
    // Each task decodes its run into a buffer of its thread and writes it in place, so no run waits for
    // the runs before it to be written. The copies into the page cache are one at a time anyway (buffered
    // writes to one file take its inode's lock); the writers queue for them on a mutex of ours, where they
    // sleep: waiting for the inode's lock in the kernel spins, and on the 640 MB benchmark partition the
    // spinning took a third of the process's CPU.
    std::mutex writing;
    const std::vector<Stretch> pieces = pieces_of(stretches_of(*plan), true);
    auto written = decode_pieces(*plan, pieces, [&](const Stretch& p, bool verified) {
        return decode_in_scratch(reader, p, verified, [&](std::span<const std::uint8_t> bytes) -> Result<void> {
            std::lock_guard one_writer(writing);
            if (auto w = common::write_all_at(fd, bytes, p.out_offset); !w)
                return std::unexpected(output_failed(w.error()));
            return {};
        });
    });
    if (!written) return std::unexpected(std::move(written.error()));
    if (::lseek(fd, static_cast<off_t>(plan->size), SEEK_SET) < 0)
        return std::unexpected(output_failed(common::os_error(errno)));
    return plan->size;
}

Result<void> check_entry(DmgReader& reader, const PartitionEntry& entry) {
    auto plan = plan_partition(reader, entry);
    if (!plan) return std::unexpected(plan.error());
    const std::vector<Stretch> pieces = pieces_of(stretches_of(*plan), true);
    return decode_pieces(*plan, pieces, [&](const Stretch& p, bool verified) {
        return decode_in_scratch(reader, p, verified, [](std::span<const std::uint8_t>) -> Result<void> { return {}; });
    });
}

namespace {

[[noreturn]] void refuse_memory(std::uint64_t size) {
    throw common::OutOfMemory(fmt::format("partition of {} bytes does not fit in memory", size));
}

}  // namespace

Result<std::vector<std::uint8_t>> decompress_entry_parallel(DmgReader& reader, const PartitionEntry& entry) {
    auto plan = plan_partition(reader, entry);
    if (!plan) return std::unexpected(plan.error());
    if (!common::fits_in_memory(plan->size) || plan->size > std::vector<std::uint8_t>().max_size())
        refuse_memory(plan->size);
    std::vector<std::uint8_t> out;
    try {
        out.resize(static_cast<std::size_t>(plan->size));
    } catch (const std::bad_alloc&) {
        refuse_memory(plan->size);
    }
    if (auto r = decompress_plan_into(reader, *plan, out, true); !r) return std::unexpected(r.error());
    return out;
}

Result<common::AnonymousMemory> decompress_entry_mapped(DmgReader& reader, const PartitionEntry& entry) {
    auto plan = plan_partition(reader, entry);
    if (!plan) return std::unexpected(plan.error());
    if (!common::fits_in_memory(plan->size) || plan->size > PTRDIFF_MAX) refuse_memory(plan->size);
    auto out = common::AnonymousMemory::allocate(static_cast<std::size_t>(plan->size));
    if (!out) refuse_memory(plan->size);
    // The mapping reads as zeros already: zero runs and free space are not touched at all.
    if (auto r = decompress_plan_into(reader, *plan, out->span(), true); !r) return std::unexpected(r.error());
    return std::move(*out);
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
