/*
 * Each load and store checks its field's bounds through one helper, then builds or splits the
 * value byte by byte, so results never depend on the host's byte order or alignment; the 64-bit
 * forms are two 32-bit halves.
 */
#pragma once
// Big- and little-endian loads from byte spans. The span's length is checked by the record parser before
// the fields are taken, so these only guard against a programming error (std::out_of_range).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

namespace common {

using Bytes = std::span<const std::uint8_t>;

namespace detail {
inline const std::uint8_t* field(Bytes bytes, std::size_t offset, std::size_t width) {
    // The offset is tested first and the width against what remains, so offset + width is never
    // computed and cannot wrap: offset 6, width 4 on an 8-byte span throws, since 4 > 2.
    if (offset > bytes.size() || width > bytes.size() - offset) throw std::out_of_range("field outside its record");
    return bytes.data() + offset;
}
}  // namespace detail

inline std::uint16_t be16(Bytes b, std::size_t off) {
    const auto* p = detail::field(b, off, 2);
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(Bytes b, std::size_t off) {
    const auto* p = detail::field(b, off, 4);
    // Each byte is widened to 32 bits before shifting, because an int shifted by 24 would reach
    // the sign bit for bytes of 0x80 and above.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// The high word is read at off and the low word at off + 4.
inline std::uint64_t be64(Bytes b, std::size_t off) { return (std::uint64_t{be32(b, off)} << 32) | be32(b, off + 4); }
inline std::uint16_t le16(Bytes b, std::size_t off) {
    const auto* p = detail::field(b, off, 2);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(Bytes b, std::size_t off) {
    const auto* p = detail::field(b, off, 4);
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t le64(Bytes b, std::size_t off) {
    return std::uint64_t{le32(b, off)} | (std::uint64_t{le32(b, off + 4)} << 32);
}

inline void put_be16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) {
    // field takes a read-only span, so its pointer is cast back to writable; it points into b,
    // whose elements are writable.
    auto* p = const_cast<std::uint8_t*>(detail::field(b, off, 2));
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
    auto* p = const_cast<std::uint8_t*>(detail::field(b, off, 4));
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v) {
    put_be32(b, off, static_cast<std::uint32_t>(v >> 32));
    put_be32(b, off + 4, static_cast<std::uint32_t>(v));
}

}  // namespace common
