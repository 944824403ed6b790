#include "udif/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/checked.hpp"
#include "common/pool.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "encoders.hpp"
#include "udif/checksum.hpp"

namespace udif {

namespace {

// Chunks are encoded in batches of kChunksPerThread per pool thread: enough to keep every thread busy
// across the wait for a batch's slowest chunk. At most two batches (one being written, one being
// encoded) and never more than kMaxChunksInFlight chunks are held, so memory stays at tens of MiB
// whatever the partition's size.
constexpr std::size_t kChunksPerThread = 4;
constexpr std::size_t kMaxChunksInFlight = 64;

// Buffers a reader must set aside for one run (in sectors): macOS writes the chunk size plus 8.
constexpr std::uint32_t kExtraBuffersNeeded = 8;

constexpr std::uint32_t kKolyVersion = 4;
constexpr std::uint32_t kKolyFlags = 1;     // "flattened": data fork and trailer in one file
constexpr std::uint32_t kImageVariant = 1;  // an ordinary device image
constexpr std::uint32_t kChecksumBits = 32;
constexpr std::uint32_t kMishVersion = 1;

std::uint64_t sectors_for(std::uint64_t bytes) { return bytes / kSectorSize + (bytes % kSectorSize != 0); }

// Free space in a disk image is long zero stretches; memcmp against a zero block scans them at memory speed.
bool all_zero(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kZeros[4096] = {};
    for (std::size_t at = 0; at < bytes.size(); at += sizeof kZeros) {
        const std::size_t n = std::min(sizeof kZeros, bytes.size() - at);
        if (std::memcmp(bytes.data() + at, kZeros, n) != 0) return false;
    }
    return true;
}

// One chunk after encoding, as the write loop takes it.
struct EncodedChunk {
    bool zero_fill = false;
    bool stored_is_input = false;  // a whole raw chunk: the data fork takes the input bytes as they are
    bool raw = false;              // stored as a raw run whatever the codec
    std::vector<std::uint8_t> stored;
    std::uint64_t padded_length = 0;  // the chunk's length rounded up to whole sectors
    std::uint32_t input_crc = 0;      // of the padded chunk, for the partition checksum
    std::uint32_t stored_crc = 0;     // of the stored bytes, for the data-fork checksum
};

Result<void> encode_one(std::span<const std::uint8_t> chunk, const WriterSettings& s, EncodedChunk& out) {
    out.padded_length = sectors_for(chunk.size()) * kSectorSize;
    // The last chunk of a partition is padded to its sectors before it is encoded, so the run decodes
    // to exactly its sector count (readers that trust the count would otherwise shift what follows).
    std::vector<std::uint8_t> padded;
    std::span<const std::uint8_t> input = chunk;
    if (out.padded_length != chunk.size()) {
        padded.assign(out.padded_length, 0);
        std::memcpy(padded.data(), chunk.data(), chunk.size());
        input = padded;
    }
    out.zero_fill = all_zero(chunk);
    if (!s.skip_checksums) out.input_crc = checksum::crc32(input);
    if (out.zero_fill) return {};
    if (s.compression == DmgCompression::Raw) {
        if (padded.empty()) out.stored_is_input = true;
        else out.stored = std::move(padded);
    } else {
        auto encoded = encoders::encode_chunk(s.compression, s.compression_level, input);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        if (s.compression == DmgCompression::Lzfse && encoded->size() >= input.size()) {
            // LZFSE keeps a chunk it cannot shrink as one uncompressed block, which liblzfse reads and
            // 7-Zip refuses; the writers of macOS images store such a chunk as a raw run instead.
            out.raw = true;
            if (padded.empty()) out.stored_is_input = true;
            else out.stored = std::move(padded);
        } else {
            out.stored = std::move(*encoded);
        }
    }
    if (!s.skip_checksums) out.stored_crc = checksum::crc32(out.stored_is_input ? input : out.stored);
    return {};
}

std::uint32_t crc_append(std::uint32_t crc, std::uint32_t next_crc, std::uint64_t next_length) {
    return static_cast<std::uint32_t>(crc32_combine(crc, next_crc, static_cast<z_off_t>(next_length)));
}

ChecksumField zero_field() { return ChecksumField{}; }

}  // namespace

BlockType block_type_of(DmgCompression compression) {
    switch (compression) {
        case DmgCompression::Raw: return BlockType::Raw;
        case DmgCompression::Zlib: return BlockType::Zlib;
        case DmgCompression::Bzip2: return BlockType::Bzip2;
        case DmgCompression::Lzfse: return BlockType::Lzfse;
    }
    return BlockType::Raw;
}

WriterSettings WriterSettings::normalized() const {
    WriterSettings s = *this;
    std::uint64_t size = std::clamp(chunk_size, kMinChunkSize, kMaxChunkSize);
    s.chunk_size = sectors_for(size) * kSectorSize;
    s.compression_level = std::min(compression_level, kMaxCompressionLevel);
    if (s.compression == DmgCompression::Bzip2) s.compression_level = std::max(s.compression_level, 1u);
    return s;
}

bool is_storable_name(std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        const common::Utf8Step step = common::next_code_point(name, at);
        if (!step.valid()) return false;
        const char32_t cp = step.code_point;
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
        at += step.length;
    }
    return true;
}

DmgWriter::DmgWriter(common::UniqueFd fd, const WriterSettings& settings)
    : fd_(std::move(fd)), out_(std::make_unique<common::FdSink>(fd_.get())), settings_(settings.normalized()) {}

Result<DmgWriter> DmgWriter::create(const std::string& path, const WriterSettings& settings) {
    if (common::has_nul(path)) return std::unexpected(MorvError::io(common::os_error(EINVAL)));
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(MorvError::io(common::os_error(errno)));
    return DmgWriter(std::move(fd), settings);
}

Result<void> DmgWriter::write_fork(std::span<const std::uint8_t> bytes) {
    if (auto r = out_->write(bytes); !r) return std::unexpected(MorvError::io(r.error()));
    auto length = common::checked_add<std::uint64_t>(data_fork_length_, bytes.size());
    if (!length) return std::unexpected(MorvError::io(common::os_error(EFBIG)));
    data_fork_length_ = *length;
    return {};
}

Result<void> DmgWriter::add_partition(std::string_view name, std::span<const std::uint8_t> data) {
    if (!out_) return std::unexpected(MorvError::io(common::os_error(EBADF)));
    if (!is_storable_name(name))
        return std::unexpected(MorvError::invalid_plist(
            fmt::format("partition name cannot be stored in a property list: {}", common::quoted(name))));

    PartitionData part;
    part.name = std::string(name);
    part.id = static_cast<std::int32_t>(partitions_.size());
    part.first_sector = partitions_.empty() ? 0 : partitions_.back().first_sector + partitions_.back().sector_count;
    part.sector_count = sectors_for(data.size());
    if (!common::checked_add(part.first_sector, part.sector_count) ||
        part.first_sector + part.sector_count >= kMaxSectorValue)
        return std::unexpected(MorvError::invalid_block_map("image too large"));

    const WriterSettings& s = settings_;
    const std::uint64_t chunk_count = data.size() / s.chunk_size + (data.size() % s.chunk_size != 0);
    const std::size_t batch = std::min(kMaxChunksInFlight / 2, kChunksPerThread * common::pool_concurrency());
    const BlockType codec = block_type_of(s.compression);
    part.runs.reserve(static_cast<std::size_t>(chunk_count) + 1);
    auto chunk_of = [&](std::uint64_t index) {
        const std::uint64_t offset = index * s.chunk_size;
        return data.subspan(offset, std::min<std::uint64_t>(s.chunk_size, data.size() - offset));
    };

    std::uint32_t partition_crc = 0;
    std::uint64_t sector = 0;
    // Appends one encoded batch (chunks first, first + 1, ...) to the data fork and the run table.
    auto write_batch = [&](const std::vector<EncodedChunk>& encoded, std::uint64_t first) -> Result<void> {
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            const EncodedChunk& e = encoded[i];
            const std::uint64_t sectors = e.padded_length / kSectorSize;
            partition_crc = crc_append(partition_crc, e.input_crc, e.padded_length);
            BlockRun run;
            run.sector_number = sector;
            run.sector_count = sectors;
            if (e.zero_fill) {
                run.block_type = BlockType::ZeroFill;
            } else {
                const std::span<const std::uint8_t> stored = e.stored_is_input ? chunk_of(first + i) : e.stored;
                run.block_type = e.raw ? BlockType::Raw : codec;
                run.compressed_offset = data_fork_length_;
                run.compressed_length = stored.size();
                if (auto r = write_fork(stored); !r) return r;
                data_crc_ = crc_append(data_crc_, e.stored_crc, stored.size());
            }
            part.runs.push_back(run);
            sector += sectors;
        }
        return {};
    };

    // The previous batch is written by one task while the others encode the next one, so the pool does
    // not wait for the file. Writing stays in chunk order (one batch after the other), and an error is
    // the one a chunk-by-chunk build meets first: the earlier batch's write comes before any of the
    // later batch's chunks in task order.
    std::vector<EncodedChunk> pending;
    std::uint64_t pending_first = 0;
    for (std::uint64_t first = 0; first < chunk_count || !pending.empty(); first += batch) {
        const std::size_t count =
            first < chunk_count ? static_cast<std::size_t>(std::min<std::uint64_t>(batch, chunk_count - first)) : 0;
        std::vector<EncodedChunk> encoded(count);
        auto done = common::ordered_for_each<MorvError>(count + 1, [&](std::size_t task) -> Result<void> {
            if (task == 0) return write_batch(pending, pending_first);
            return encode_one(chunk_of(first + task - 1), s, encoded[task - 1]);
        });
        if (!done) return std::unexpected(std::move(done.error()));
        pending = std::move(encoded);
        pending_first = first;
    }
    BlockRun terminator;
    terminator.block_type = BlockType::Terminator;
    terminator.sector_number = sector;
    part.runs.push_back(terminator);
    part.checksum = s.skip_checksums ? zero_field() : checksum::create_checksum_array(partition_crc);
    partitions_.push_back(std::move(part));
    return {};
}

Result<void> DmgWriter::finish() {
    if (!out_) return std::unexpected(MorvError::io(common::os_error(EBADF)));
    const WriterSettings& s = settings_;
    const bool compressed = s.compression != DmgCompression::Raw;

    std::vector<std::vector<std::uint8_t>> blkx;
    blkx.reserve(partitions_.size());
    std::vector<std::uint8_t> partition_crcs;
    for (std::size_t i = 0; i < partitions_.size(); ++i) {
        const PartitionData& p = partitions_[i];
        MishHeader m;
        std::memcpy(m.magic.data(), "mish", 4);
        m.version = kMishVersion;
        m.first_sector = p.first_sector;
        m.sector_count = p.sector_count;
        m.data_offset = 0;
        m.buffers_needed =
            compressed ? static_cast<std::uint32_t>(s.chunk_size / kSectorSize) + kExtraBuffersNeeded : 0;
        m.block_descriptors = static_cast<std::uint32_t>(i);
        m.checksum_type = checksum::kCrc32Type;
        m.checksum_size = kChecksumBits;
        m.checksum = p.checksum;
        m.run_count = static_cast<std::uint32_t>(p.runs.size());
        m.runs = p.runs;
        blkx.push_back(m.to_bytes());
        partition_crcs.insert(partition_crcs.end(), p.checksum.begin(), p.checksum.begin() + 4);
    }
    const std::string xml = encoders::plist_text(partitions_, blkx);

    KolyHeader k;
    std::memcpy(k.magic.data(), "koly", 4);
    k.version = kKolyVersion;
    k.header_size = kTrailerSize;
    k.flags = kKolyFlags;
    k.data_fork_offset = 0;
    k.data_fork_length = data_fork_length_;
    k.segment_number = 1;
    k.segment_count = 1;
    k.data_checksum_type = s.skip_checksums ? 0 : checksum::kCrc32Type;
    k.data_checksum_size = kChecksumBits;
    k.data_checksum = s.skip_checksums ? zero_field() : checksum::create_checksum_array(data_crc_);
    k.xml_offset = data_fork_length_;
    k.xml_length = xml.size();
    k.master_checksum_type = s.skip_checksums ? 0 : checksum::kCrc32Type;
    k.master_checksum_size = kChecksumBits;
    k.master_checksum =
        s.skip_checksums ? zero_field() : checksum::create_checksum_array(checksum::crc32(partition_crcs));
    k.image_variant = kImageVariant;
    k.sector_count = partitions_.empty() ? 0 : partitions_.back().first_sector + partitions_.back().sector_count;

    const auto trailer = k.to_bytes();
    auto out = std::move(out_);
    if (auto r = out->write({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()}); !r)
        return std::unexpected(MorvError::io(r.error()));
    if (auto r = out->write(trailer); !r) return std::unexpected(MorvError::io(r.error()));
    if (auto r = out->flush(); !r) return std::unexpected(MorvError::io(r.error()));
    // close() is where some filesystems (NFS, quota-limited ones) report a write that did not land.
    if (::close(fd_.release()) != 0) return std::unexpected(MorvError::io(common::os_error(errno)));
    return {};
}

DmgBuilder& DmgBuilder::add_partition(std::string_view name, std::vector<std::uint8_t> data) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    partitions.push_back({std::string(name), *owned, std::move(owned)});
    return *this;
}

DmgBuilder& DmgBuilder::add_borrowed_partition(std::string_view name, std::span<const std::uint8_t> data) {
    partitions.push_back({std::string(name), data, nullptr});
    return *this;
}

Result<void> DmgBuilder::build(const std::string& path) && {
    WriterSettings settings{chunk_size, compression_level, skip_checksums, compression};
    auto writer = DmgWriter::create(path, settings);
    if (!writer) return std::unexpected(std::move(writer.error()));
    for (const Partition& p : partitions)
        if (auto r = writer->add_partition(p.name, p.data); !r) return r;
    return writer->finish();
}

}  // namespace udif
