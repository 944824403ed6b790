/*
 * Computes and checks the Fletcher-64 checksum of an APFS object. The checksum covers the object's
 * 32-bit little-endian words after the stored checksum, summed modulo 2^32 - 1, and is compared
 * with the object's first eight bytes.
 */
#include "apfs/fletcher.hpp"

namespace apfs::fletcher {

namespace {
constexpr std::uint64_t kModulus = 0xFFFFFFFF;  // 2^32 - 1, not 2^32
constexpr std::size_t kChecksumField = 8;
}  // namespace

std::uint64_t checksum(common::Bytes bytes) {
    std::uint64_t s1 = 0, s2 = 0;
    // Trailing bytes that do not make up a whole word are ignored.
    for (std::size_t at = kChecksumField; at + 4 <= bytes.size(); at += 4) {
        s1 = (s1 + common::le32(bytes, at)) % kModulus;
        s2 = (s2 + s1) % kModulus;
    }
    const std::uint64_t c1 = kModulus - ((s1 + s2) % kModulus);
    const std::uint64_t c2 = kModulus - ((s1 + c1) % kModulus);
    return (c2 << 32) | c1;
}

bool verify_object(common::Bytes bytes) {
    if (bytes.size() < kChecksumField) return false;
    return common::le64(bytes, 0) == checksum(bytes);
}

}  // namespace apfs::fletcher
