/*
 * Validates UTF-8 and builds a repaired copy by walking the input one sequence at a time with
 * sequence_at. That function returns a positive length for a well-formed sequence and a negated
 * length for a maximal invalid subpart. is_valid stops at the first negative result. lossy copies
 * valid sequences unchanged, writes one U+FFFD per invalid subpart, and skips exactly that many
 * bytes.
 */
#include "utf8.hpp"

#include <cstdint>

namespace pelm::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or the length of the maximal invalid subpart (at least
// one byte) negated.
long sequence_at(std::string_view s, std::size_t i) {
    // The byte is widened to unsigned so comparisons against 0x80 and above work whether char is
    // signed or not.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) need = 2, hi = 0x9F;  // no surrogates
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;  // nothing above U+10FFFF
    else return -1;
    for (std::size_t k = 1; k <= need; ++k) {
        // A truncated sequence at the end of input counts the lead byte plus the continuation
        // bytes already seen. A three-byte lead followed by one good continuation byte at the end
        // returns -2, which gives a single replacement.
        if (i + k >= s.size()) return -static_cast<long>(k);
        const std::uint8_t b = byte(i + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        // A bad byte is not included in the invalid subpart, so the next call starts on it. E0
        // then 80 gives -1 and then -1 again, which yields two replacements.
        if (!ok) return -static_cast<long>(k);
    }
    return static_cast<long>(need + 1);
}

}  // namespace

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        long n = sequence_at(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    // Valid input is returned as a plain copy, which skips the second pass.
    if (is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        long n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

}  // namespace pelm::utf8
