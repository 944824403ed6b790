#pragma once
// CRC-32 checksum fields of UDIF: a type (2 = CRC-32), a width in bits and 128 bytes whose first four hold
// the big-endian CRC.

#include <cstdint>
#include <span>

#include "udif/error.hpp"
#include "udif/format.hpp"

namespace udif::checksum {

inline constexpr std::uint32_t kCrc32Type = 2;

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// Continues a CRC over more bytes (start from 0).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// The CRC of A followed by B from the CRCs of both and B's length (zlib's crc32_combine), so pieces
// checked apart in parallel join into the CRC of the whole.
std::uint32_t combine_crc32(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);
// Continues a CRC over `count` zero bytes without touching any memory for them.
std::uint32_t crc32_zeros(std::uint32_t crc, std::uint64_t count);
ChecksumField create_checksum_array(std::uint32_t crc);
// A field of type 2 whose value bytes are all zero reads as "no checksum".
bool has_checksum(std::uint32_t type, const ChecksumField& field);
std::uint32_t stored_value(const ChecksumField& field);
Result<void> verify_crc32(std::uint32_t type, const ChecksumField& field, std::span<const std::uint8_t> bytes);

}  // namespace udif::checksum
