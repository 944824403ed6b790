#include "udif/format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/checked.hpp"
#include "common/endian.hpp"
#include "common/text.hpp"

namespace udif {

using common::be32;
using common::be64;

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
template <std::size_t N>
std::array<std::uint8_t, N> copy_bytes(std::span<const std::uint8_t> b, std::size_t off) {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), b.subspan(off, N).data(), N);
    return out;
}
template <std::size_t N>
void put_bytes(std::span<std::uint8_t> b, std::size_t off, const std::array<std::uint8_t, N>& v) {
    std::memcpy(b.subspan(off, N).data(), v.data(), N);
}
}  // namespace

Result<KolyHeader> KolyHeader::read(common::ByteSource& source) {
    // Seeking 512 bytes back from the end of a shorter file is an invalid position.
    if (source.size() < kTrailerSize) return std::unexpected(MorvError::io(common::os_error(EINVAL)));
    std::array<std::uint8_t, kTrailerSize> raw{};
    if (auto r = source.read_exact_at(source.size() - kTrailerSize, raw); !r)
        return std::unexpected(MorvError::io(r.error()));
    return parse(raw);
}

Result<KolyHeader> KolyHeader::parse(std::span<const std::uint8_t> b) {
    if (b.size() < kTrailerSize) return std::unexpected(MorvError::io(common::short_read()));
    KolyHeader h;
    h.magic = copy_bytes<4>(b, 0);
    if (std::memcmp(h.magic.data(), "koly", 4) != 0) return std::unexpected(MorvError::invalid_magic());
    h.version = be32(b, 4);
    h.header_size = be32(b, 8);
    h.flags = be32(b, 12);
    h.running_data_fork_offset = be64(b, 16);
    h.data_fork_offset = be64(b, 24);
    h.data_fork_length = be64(b, 32);
    h.rsrc_fork_offset = be64(b, 40);
    h.rsrc_fork_length = be64(b, 48);
    h.segment_number = be32(b, 56);
    h.segment_count = be32(b, 60);
    h.segment_id = copy_bytes<16>(b, 64);
    h.data_checksum_type = be32(b, 80);
    h.data_checksum_size = be32(b, 84);
    h.data_checksum = copy_bytes<kChecksumFieldSize>(b, 88);
    h.xml_offset = be64(b, 216);
    h.xml_length = be64(b, 224);
    h.code_signature_offset = be64(b, 296);
    h.code_signature_length = be64(b, 304);
    h.master_checksum_type = be32(b, 352);
    h.master_checksum_size = be32(b, 356);
    h.master_checksum = copy_bytes<kChecksumFieldSize>(b, 360);
    h.image_variant = be32(b, 488);
    h.sector_count = be64(b, 492);
    return h;
}

std::array<std::uint8_t, kTrailerSize> KolyHeader::to_bytes() const {
    std::array<std::uint8_t, kTrailerSize> out{};
    std::span<std::uint8_t> b(out);
    put_bytes(b, 0, magic);
    common::put_be32(b, 4, version);
    common::put_be32(b, 8, header_size);
    common::put_be32(b, 12, flags);
    common::put_be64(b, 16, running_data_fork_offset);
    common::put_be64(b, 24, data_fork_offset);
    common::put_be64(b, 32, data_fork_length);
    common::put_be64(b, 40, rsrc_fork_offset);
    common::put_be64(b, 48, rsrc_fork_length);
    common::put_be32(b, 56, segment_number);
    common::put_be32(b, 60, segment_count);
    put_bytes(b, 64, segment_id);
    common::put_be32(b, 80, data_checksum_type);
    common::put_be32(b, 84, data_checksum_size);
    put_bytes(b, 88, data_checksum);
    common::put_be64(b, 216, xml_offset);
    common::put_be64(b, 224, xml_length);
    common::put_be64(b, 296, code_signature_offset);
    common::put_be64(b, 304, code_signature_length);
    common::put_be32(b, 352, master_checksum_type);
    common::put_be32(b, 356, master_checksum_size);
    put_bytes(b, 360, master_checksum);
    common::put_be32(b, 488, image_variant);
    common::put_be64(b, 492, sector_count);
    return out;
}

Result<BlockRun> BlockRun::from_bytes(std::span<const std::uint8_t> b) {
    if (b.size() < kBlockRunSize) return std::unexpected(MorvError::invalid_block_map("block run too short"));
    std::uint32_t code = be32(b, 0);
    if (!is_defined_block_type(code)) return std::unexpected(MorvError::unsupported_compression(code));
    BlockRun r;
    r.block_type = static_cast<BlockType>(code);
    r.comment = be32(b, 4);
    r.sector_number = be64(b, 8);
    r.sector_count = be64(b, 16);
    r.compressed_offset = be64(b, 24);
    r.compressed_length = be64(b, 32);
    if (r.sector_number >= kMaxSectorValue || r.sector_count >= kMaxSectorValue)
        return std::unexpected(MorvError::invalid_block_map("sector value out of range"));
    return r;
}

std::array<std::uint8_t, kBlockRunSize> BlockRun::to_bytes() const {
    std::array<std::uint8_t, kBlockRunSize> out{};
    std::span<std::uint8_t> b(out);
    common::put_be32(b, 0, static_cast<std::uint32_t>(block_type));
    common::put_be32(b, 4, comment);
    common::put_be64(b, 8, sector_number);
    common::put_be64(b, 16, sector_count);
    common::put_be64(b, 24, compressed_offset);
    common::put_be64(b, 32, compressed_length);
    return out;
}

Result<MishHeader> MishHeader::from_bytes(std::span<const std::uint8_t> b) {
    if (b.size() < kMishHeaderSize) return std::unexpected(MorvError::invalid_block_map("mish data too short"));
    MishHeader m;
    m.magic = copy_bytes<4>(b, 0);
    if (std::memcmp(m.magic.data(), "mish", 4) != 0)
        return std::unexpected(MorvError::invalid_block_map("invalid mish magic: " + common::byte_list(m.magic)));
    m.version = be32(b, 4);
    m.first_sector = be64(b, 8);
    m.sector_count = be64(b, 16);
    m.data_offset = be64(b, 24);
    m.buffers_needed = be32(b, 32);
    m.block_descriptors = be32(b, 36);
    m.reserved = copy_bytes<24>(b, 40);
    m.checksum_type = be32(b, 64);
    m.checksum_size = be32(b, 68);
    m.checksum = copy_bytes<kChecksumFieldSize>(b, 72);
    m.run_count = be32(b, 200);
    if (m.sector_count >= kMaxSectorValue || m.first_sector >= kMaxSectorValue)
        return std::unexpected(MorvError::invalid_block_map("sector value out of range"));
    // Runs are decoded one after the other, so an undefined type is reported where it stands; the
    // reservation is bounded by the bytes actually present, never by the declared count alone.
    const std::size_t present = (b.size() - kMishHeaderSize) / kBlockRunSize;
    m.runs.reserve(std::min<std::size_t>(m.run_count, present));
    for (std::uint32_t i = 0; i < m.run_count; ++i) {
        if (i >= present) return std::unexpected(MorvError::io(common::short_read()));
        auto run = BlockRun::from_bytes(b.subspan(kMishHeaderSize + std::size_t{i} * kBlockRunSize, kBlockRunSize));
        if (!run) return std::unexpected(run.error());
        m.runs.push_back(*run);
    }
    return m;
}

std::vector<std::uint8_t> MishHeader::to_bytes() const {
    std::vector<std::uint8_t> out(kMishHeaderSize + runs.size() * kBlockRunSize);
    std::span<std::uint8_t> b(out);
    put_bytes(b, 0, magic);
    common::put_be32(b, 4, version);
    common::put_be64(b, 8, first_sector);
    common::put_be64(b, 16, sector_count);
    common::put_be64(b, 24, data_offset);
    common::put_be32(b, 32, buffers_needed);
    common::put_be32(b, 36, block_descriptors);
    put_bytes(b, 40, reserved);
    common::put_be32(b, 64, checksum_type);
    common::put_be32(b, 68, checksum_size);
    put_bytes(b, 72, checksum);
    common::put_be32(b, 200, static_cast<std::uint32_t>(runs.size()));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto r = runs[i].to_bytes();
        std::memcpy(out.data() + kMishHeaderSize + i * kBlockRunSize, r.data(), kBlockRunSize);
    }
    return out;
}

}  // namespace udif
