/*
 * Reads and writes the fixed binary records of a disk image: the trailer at the end of the file,
 * and the block-map header with its block runs. Each record's byte layout is one template listing
 * (offset, field) pairs. FieldReader applies that list to fill a struct from big-endian bytes, and
 * FieldWriter applies it to emit them, so parsing and to_bytes share the same offsets. Parsing
 * checks the magic tags, block type codes and sector bounds, and MishHeader decodes its runs one
 * by one after its header.
 */
#include "udif/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/checked.hpp"
#include "common/endian.hpp"
#include "common/text.hpp"

namespace udif {

using common::be32;
using common::be64;

// Any code may be cast to BlockType; the switch recognises only the listed enumerators, so every
// other code falls through to false.
bool is_defined_block_type(std::uint32_t code) {
    switch (static_cast<BlockType>(code)) {
        case BlockType::ZeroFill:
        case BlockType::Raw:
        case BlockType::Ignore:
        case BlockType::Comment:
        case BlockType::Adc:
        case BlockType::Zlib:
        case BlockType::Bzip2:
        case BlockType::Lzfse:
        case BlockType::Xz:
        case BlockType::Terminator: return true;
    }
    return false;
}

namespace {

// Each record's layout is one list of (offset, field) in `*_fields`; parsing and serialising are two
// visitors over that list, so an offset is written once.
struct FieldReader {
    std::span<const std::uint8_t> b;
    void operator()(std::size_t off, std::uint32_t& v) const { v = be32(b, off); }
    void operator()(std::size_t off, std::uint64_t& v) const { v = be64(b, off); }
    // The raw code; the caller checks that it names a defined type.
    void operator()(std::size_t off, BlockType& v) const { v = static_cast<BlockType>(be32(b, off)); }
    template <std::size_t N>
    void operator()(std::size_t off, std::array<std::uint8_t, N>& v) const {
        // Copies N bytes as they are, so byte arrays such as magic tags and checksums keep file
        // order with no byte swap.
        std::memcpy(v.data(), b.subspan(off, N).data(), N);
    }
};

struct FieldWriter {
    std::span<std::uint8_t> b;
    void operator()(std::size_t off, std::uint32_t v) const { common::put_be32(b, off, v); }
    void operator()(std::size_t off, std::uint64_t v) const { common::put_be64(b, off, v); }
    void operator()(std::size_t off, BlockType v) const { common::put_be32(b, off, static_cast<std::uint32_t>(v)); }
    template <std::size_t N>
    void operator()(std::size_t off, const std::array<std::uint8_t, N>& v) const {
        std::memcpy(b.subspan(off, N).data(), v.data(), N);
    }
};

// Templated on Koly, so the one list serves a mutable header when reading and a const one when
// writing. Bytes between listed fields, such as those between xml_length and
// code_signature_offset, are skipped on read and stay zero on write, because to_bytes starts from
// a zeroed array.
template <class Koly, class F>
void koly_fields(Koly& h, F&& field) {
    field(0, h.magic);
    field(4, h.version);
    field(8, h.header_size);
    field(12, h.flags);
    field(16, h.running_data_fork_offset);
    field(24, h.data_fork_offset);
    field(32, h.data_fork_length);
    field(40, h.rsrc_fork_offset);
    field(48, h.rsrc_fork_length);
    field(56, h.segment_number);
    field(60, h.segment_count);
    field(64, h.segment_id);
    field(80, h.data_checksum_type);
    field(84, h.data_checksum_size);
    field(88, h.data_checksum);
    field(216, h.xml_offset);
    field(224, h.xml_length);
    field(296, h.code_signature_offset);
    field(304, h.code_signature_length);
    field(352, h.master_checksum_type);
    field(356, h.master_checksum_size);
    field(360, h.master_checksum);
    field(488, h.image_variant);
    field(492, h.sector_count);
}

template <class Run, class F>
void block_run_fields(Run& r, F&& field) {
    field(0, r.block_type);
    field(4, r.comment);
    field(8, r.sector_number);
    field(16, r.sector_count);
    field(24, r.compressed_offset);
    field(32, r.compressed_length);
}

// The run count is passed apart: parsing fills the header's field, serialising writes the number of
// runs actually held.
template <class Mish, class Count, class F>
void mish_fields(Mish& m, Count& run_count, F&& field) {
    field(0, m.magic);
    field(4, m.version);
    field(8, m.first_sector);
    field(16, m.sector_count);
    field(24, m.data_offset);
    field(32, m.buffers_needed);
    field(36, m.block_descriptors);
    field(40, m.reserved);
    field(64, m.checksum_type);
    field(68, m.checksum_size);
    field(72, m.checksum);
    // The runs themselves start at kMishHeaderSize, after the header.
    field(200, run_count);
}

}  // namespace

Result<KolyHeader> KolyHeader::read(common::ByteSource& source) {
    // Files shorter than the trailer are refused before reading, since size() - kTrailerSize would
    // otherwise wrap around.
    if (source.size() < kTrailerSize)
        return std::unexpected(MorvError::io(
            fmt::format("file is {} bytes, shorter than a DMG trailer ({})", source.size(), kTrailerSize)));
    std::array<std::uint8_t, kTrailerSize> raw{};
    if (auto r = source.read_exact_at(source.size() - kTrailerSize, raw); !r)
        return std::unexpected(MorvError::io(r.error()));
    // parse checks only the magic; the other fields are returned as read.
    return parse(raw);
}

Result<KolyHeader> KolyHeader::parse(std::span<const std::uint8_t> b) {
    if (b.size() < kTrailerSize) return std::unexpected(MorvError::io(common::short_read()));
    KolyHeader h;
    koly_fields(h, FieldReader{b});
    // Compares exactly four bytes, with no terminator involved.
    if (std::memcmp(h.magic.data(), "koly", 4) != 0) return std::unexpected(MorvError::invalid_magic());
    return h;
}

std::array<std::uint8_t, kTrailerSize> KolyHeader::to_bytes() const {
    std::array<std::uint8_t, kTrailerSize> out{};
    koly_fields(*this, FieldWriter{out});
    return out;
}

Result<BlockRun> BlockRun::from_bytes(std::span<const std::uint8_t> b) {
    if (b.size() < kBlockRunSize) return std::unexpected(MorvError::invalid_block_map("block run too short"));
    BlockRun r;
    block_run_fields(r, FieldReader{b});
    const auto code = static_cast<std::uint32_t>(r.block_type);
    // The error carries the unknown code itself, so the message names the unsupported value.
    if (!is_defined_block_type(code)) return std::unexpected(MorvError::unsupported_compression(code));
    // A value equal to kMaxSectorValue is refused as well.
    if (r.sector_number >= kMaxSectorValue || r.sector_count >= kMaxSectorValue)
        return std::unexpected(MorvError::invalid_block_map("sector value out of range"));
    return r;
}

std::array<std::uint8_t, kBlockRunSize> BlockRun::to_bytes() const {
    std::array<std::uint8_t, kBlockRunSize> out{};
    block_run_fields(*this, FieldWriter{out});
    return out;
}

Result<MishHeader> MishHeader::from_bytes(std::span<const std::uint8_t> b) {
    if (b.size() < kMishHeaderSize) return std::unexpected(MorvError::invalid_block_map("mish data too short"));
    MishHeader m;
    mish_fields(m, m.run_count, FieldReader{b});
    if (std::memcmp(m.magic.data(), "mish", 4) != 0)
        return std::unexpected(MorvError::invalid_block_map("invalid mish magic: " + common::byte_list(m.magic)));
    if (m.sector_count >= kMaxSectorValue || m.first_sector >= kMaxSectorValue)
        return std::unexpected(MorvError::invalid_block_map("sector value out of range"));
    // Runs are decoded one after the other, so an undefined type is reported where it stands; the
    // reservation is bounded by the bytes actually present, never by the declared count alone.
    const std::size_t present = (b.size() - kMishHeaderSize) / kBlockRunSize;
    // Example: a declared count of 1000 with room for only 3 runs reserves 3, and the loop then
    // fails on the fourth run with a short read.
    m.runs.reserve(std::min<std::size_t>(m.run_count, present));
    for (std::uint32_t i = 0; i < m.run_count; ++i) {
        if (i >= present) return std::unexpected(MorvError::io(common::short_read()));
        // Run i starts at kMishHeaderSize + i * kBlockRunSize; std::size_t{i} widens the index
        // before multiplying.
        auto run = BlockRun::from_bytes(b.subspan(kMishHeaderSize + std::size_t{i} * kBlockRunSize, kBlockRunSize));
        if (!run) return std::unexpected(run.error());
        m.runs.push_back(*run);
    }
    return m;
}

std::vector<std::uint8_t> MishHeader::to_bytes() const {
    // Sized for the header plus every held run; the vector starts zeroed, so header bytes the
    // field list skips are written as zero.
    std::vector<std::uint8_t> out(kMishHeaderSize + runs.size() * kBlockRunSize);
    std::span<std::uint8_t> b(out);
    // The count written is runs.size(), not the stored run_count, so the header always matches the
    // runs that follow it.
    const auto held = static_cast<std::uint32_t>(runs.size());
    mish_fields(*this, held, FieldWriter{b});
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto r = runs[i].to_bytes();
        std::memcpy(out.data() + kMishHeaderSize + i * kBlockRunSize, r.data(), kBlockRunSize);
    }
    return out;
}

}  // namespace udif
