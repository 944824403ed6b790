#pragma once
// The fixed XAR header: 28 big-endian bytes ("xar!", header size, version, the two table-of-contents
// lengths, the checksum algorithm), possibly followed by writer-specific bytes up to `header_size`.

#include <cstdint>
#include <span>

#include "common/byte_source.hpp"
#include "pelm/error.hpp"

namespace pelm {

// The checksum algorithm named in the header. No operation computes or verifies a checksum.
struct ChecksumAlgorithm {
    enum class Kind { None, Sha1, Md5, Other, Unknown };
    Kind kind = Kind::None;
    std::uint32_t raw = 0;  // the stored value (meaningful for Unknown)

    static ChecksumAlgorithm from_raw(std::uint32_t value);
    friend bool operator==(const ChecksumAlgorithm&, const ChecksumAlgorithm&) = default;
};

struct XarHeader {
    std::uint32_t magic = 0;
    std::uint16_t header_size = 0;
    std::uint16_t version = 0;
    std::uint64_t toc_length_compressed = 0;
    std::uint64_t toc_length_uncompressed = 0;
    ChecksumAlgorithm checksum_alg;
};

namespace header {

inline constexpr std::uint32_t kMagic = 0x78617221;  // "xar!"
inline constexpr std::uint16_t kFixedSize = 28;

// Parses the 28 fixed bytes: the magic first (a wrong magic says so before anything else is looked at),
// then a declared size that must hold them. Lets a caller check a file's first bytes before it copies
// the rest.
Result<XarHeader> parse_fixed_header(std::span<const std::uint8_t, kFixedSize> fixed);

// Reads the header from the start of `source`, and the declared extra bytes after it.
Result<XarHeader> parse_header(common::ByteSource& source);

}  // namespace header

}  // namespace pelm
