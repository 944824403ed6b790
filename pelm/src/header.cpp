#include "pelm/header.hpp"

#include <array>

#include <fmt/format.h>

#include "common/endian.hpp"

namespace pelm {

ChecksumAlgorithm ChecksumAlgorithm::from_raw(std::uint32_t value) {
    using K = Kind;
    switch (value) {
        case 0: return {K::None, value};
        case 1: return {K::Sha1, value};
        case 2: return {K::Md5, value};
        case 3: return {K::Other, value};
        default: return {K::Unknown, value};
    }
}

namespace header {

Result<XarHeader> parse_fixed_header(std::span<const std::uint8_t, kFixedSize> fixed) {
    XarHeader h;
    h.magic = common::be32(fixed, 0);
    if (h.magic != kMagic) return std::unexpected(XarError::invalid_magic(h.magic));
    h.header_size = common::be16(fixed, 4);
    h.version = common::be16(fixed, 6);
    h.toc_length_compressed = common::be64(fixed, 8);
    h.toc_length_uncompressed = common::be64(fixed, 16);
    h.checksum_alg = ChecksumAlgorithm::from_raw(common::be32(fixed, 24));
    // The heap and the table of contents are placed by header_size; one that leaves out part of the
    // fixed fields would put them over the header itself.
    if (h.header_size < kFixedSize)
        return std::unexpected(XarError::invalid_header(
            fmt::format("header size {} is smaller than the {} fixed bytes", h.header_size, kFixedSize)));
    return h;
}

Result<XarHeader> parse_header(common::ByteSource& source) {
    std::array<std::uint8_t, kFixedSize> fixed{};
    // The magic alone first: a short file and a wrong magic are different failures.
    if (auto r = source.read_exact_at(0, std::span(fixed).first(4)); !r)
        return std::unexpected(XarError::io(r.error()));
    if (common::be32(fixed, 0) != kMagic) return std::unexpected(XarError::invalid_magic(common::be32(fixed, 0)));
    if (auto r = source.read_exact_at(4, std::span(fixed).subspan(4)); !r)
        return std::unexpected(XarError::io(r.error()));
    auto h = parse_fixed_header(fixed);
    if (!h) return h;
    // Writers that name their checksum algorithm (sha256, sha512) put the name here; it is not kept, but
    // the bytes must be present.
    if (h->header_size > kFixedSize) {
        std::array<std::uint8_t, 0x10000> extra;  // header_size is 16 bits wide
        auto tail = std::span(extra).first(h->header_size - kFixedSize);
        if (auto r = source.read_exact_at(kFixedSize, tail); !r) return std::unexpected(XarError::io(r.error()));
    }
    return h;
}

}  // namespace header

}  // namespace pelm
