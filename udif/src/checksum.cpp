#include "udif/checksum.hpp"

#include <libdeflate.h>

#include <algorithm>

namespace udif::checksum {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

ChecksumField create_checksum_array(std::uint32_t crc) {
    ChecksumField f{};
    f[0] = static_cast<std::uint8_t>(crc >> 24);
    f[1] = static_cast<std::uint8_t>(crc >> 16);
    f[2] = static_cast<std::uint8_t>(crc >> 8);
    f[3] = static_cast<std::uint8_t>(crc);
    return f;
}

bool has_checksum(std::uint32_t type, const ChecksumField& field) {
    return type == kCrc32Type && std::any_of(field.begin(), field.begin() + 4, [](std::uint8_t b) { return b != 0; });
}

std::uint32_t stored_value(const ChecksumField& f) {
    return (std::uint32_t{f[0]} << 24) | (std::uint32_t{f[1]} << 16) | (std::uint32_t{f[2]} << 8) | f[3];
}

Result<void> verify_crc32(std::uint32_t type, const ChecksumField& field, std::span<const std::uint8_t> bytes) {
    if (!has_checksum(type, field)) return {};
    std::uint32_t expected = stored_value(field);
    std::uint32_t got = crc32(bytes);
    if (expected != got) return std::unexpected(MorvError::checksum_mismatch(expected, got));
    return {};
}

}  // namespace udif::checksum
