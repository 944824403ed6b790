/*
 * CRC-32 helpers for UDIF checksum fields. libdeflate computes the CRC of a buffer, and zlib's
 * crc32_combine joins the CRCs of adjacent stretches. crc32_zeros builds on that join to get the
 * CRC of very long zero stretches without touching that much memory. The remaining functions write
 * a CRC into the first four bytes of a checksum field, most significant byte first, read it back,
 * and check a buffer against it.
 */
#include "udif/checksum.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

namespace udif::checksum {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

std::uint32_t combine_crc32(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
    // zlib's z_off_t is a long: 64 bits on every platform the project builds for.
    static_assert(sizeof(z_off_t) == 8);
    // The result is the CRC of the bytes behind crc_a followed by those behind crc_b, which needs
    // only the length of the second part.
    return static_cast<std::uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
}

std::uint32_t crc32_zeros(std::uint32_t crc, std::uint64_t count) {
    // The CRC of 2^k zero bytes for growing k, joined for every set bit of the count: logarithmic in it.
    static constexpr std::uint8_t kZeros[4096] = {};
    // For count = 3 × 4096 + 10: small = 10 and blocks = 3. Bit 0 joins 4096 zeros and power
    // doubles to 8192; bit 1 joins 8192. The 10 bytes appended at the end make 12298 in all.
    const std::uint64_t small = count % sizeof kZeros;
    std::uint64_t blocks = count / sizeof kZeros;
    std::uint32_t power = crc32(kZeros);  // the CRC of `power_length` zero bytes
    std::uint64_t power_length = sizeof kZeros;
    while (blocks != 0) {
        if (blocks & 1) crc = combine_crc32(crc, power, power_length);
        blocks >>= 1;
        // Doubling is skipped after the highest bit, because that power would never be used.
        if (blocks != 0) {
            power = combine_crc32(power, power, power_length);
            power_length *= 2;
        }
    }
    return crc32_update(crc, std::span(kZeros, static_cast<std::size_t>(small)));
}

ChecksumField create_checksum_array(std::uint32_t crc) {
    ChecksumField f{};
    f[0] = static_cast<std::uint8_t>(crc >> 24);
    f[1] = static_cast<std::uint8_t>(crc >> 16);
    f[2] = static_cast<std::uint8_t>(crc >> 8);
    f[3] = static_cast<std::uint8_t>(crc);
    return f;
}

bool has_checksum(std::uint32_t type, const ChecksumField& field) {
    // Only the first four bytes hold a CRC-32. A field whose four bytes are all zero counts as no
    // checksum, so verify_crc32 then accepts any bytes.
    return type == kCrc32Type && std::any_of(field.begin(), field.begin() + 4, [](std::uint8_t b) { return b != 0; });
}

std::uint32_t stored_value(const ChecksumField& f) {
    return (std::uint32_t{f[0]} << 24) | (std::uint32_t{f[1]} << 16) | (std::uint32_t{f[2]} << 8) | f[3];
}

Result<void> verify_crc32(std::uint32_t type, const ChecksumField& field, std::span<const std::uint8_t> bytes) {
    // A field of another type or with no stored value passes without computing a CRC.
    if (!has_checksum(type, field)) return {};
    std::uint32_t expected = stored_value(field);
    std::uint32_t got = crc32(bytes);
    if (expected != got) return std::unexpected(MorvError::checksum_mismatch(expected, got));
    return {};
}

}  // namespace udif::checksum
