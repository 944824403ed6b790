/*
 * Decodes and encodes UTF-8 one code point at a time. next_code_point is the shared decoder:
 * validate_utf8 stops at its first bad step, utf8_lossy swaps each bad step for U+FFFD, and
 * append_utf8 encodes. The generalized pair also carries lone surrogates as three-byte sequences,
 * which strict decoding rejects.
 */
#include "common/utf8.hpp"

#include <fmt/format.h>

namespace common {

namespace {

std::size_t sequence_width(unsigned char first) {
    // Continuation bytes 0x80–0xBF, the overlong leads 0xC0–0xC1, and 0xF5 and above all give 0,
    // which marks an invalid lead.
    if (first < 0x80) return 1;
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

// The second byte's allowed range depends on the first (no overlong forms, no surrogates, nothing above
// U+10FFFF); later bytes are plain continuations.
bool fits(unsigned char first, std::size_t k, unsigned char b) {
    if (k == 1) {
        if (first == 0xE0) return b >= 0xA0 && b <= 0xBF;
        if (first == 0xED) return b >= 0x80 && b <= 0x9F;
        if (first == 0xF0) return b >= 0x90 && b <= 0xBF;
        if (first == 0xF4) return b >= 0x80 && b <= 0x8F;
    }
    return (b & 0xC0) == 0x80;
}

}  // namespace

Utf8Step next_code_point(std::string_view s, std::size_t at) {
    // Requires at < s.size(); only the later bytes are bounds-checked.
    const auto first = static_cast<unsigned char>(s[at]);
    if (first < 0x80) return {first, 1, Utf8Step::Kind::Valid};
    const std::size_t width = sequence_width(first);
    if (width == 0) return {};
    // Keeps the payload bits of the lead: mask 0x1F for width 2, 0x0F for 3, 0x07 for 4. For C3 A9
    // this gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t value = first & (0x7F >> width);
    for (std::size_t k = 1; k < width; ++k) {
        if (at + k >= s.size()) return {kReplacementCharacter, k, Utf8Step::Kind::Truncated};
        const auto b = static_cast<unsigned char>(s[at + k]);
        // The length is the number of bytes accepted so far, so the caller resumes at the
        // offending byte. For E2 41 the step covers one byte, and 41 is then read as 'A'.
        if (!fits(first, k, b)) return {kReplacementCharacter, k, Utf8Step::Kind::Invalid};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, width, Utf8Step::Kind::Valid};
}

std::string Utf8Error::message() const {
    // A set error_len means a bad sequence; without it, the input ended in the middle of one.
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = next_code_point(bytes, i);
        if (step.kind == Utf8Step::Kind::Invalid) return Utf8Error{i, step.length};
        if (step.kind == Utf8Step::Kind::Truncated) return Utf8Error{i, std::nullopt};
        i += step.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = next_code_point(bytes, i);
        if (step.valid()) out.append(bytes.substr(i, step.length));
        else out += "\xEF\xBF\xBD";
        i += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF cannot be encoded and come out as U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_generalized_utf8(std::string& out, char32_t cp) {
    // Lone surrogates get the three-byte pattern that append_utf8 refuses, so U+D800 becomes ED A0
    // 80.
    if (cp < 0xD800 || cp > 0xDFFF) return append_utf8(out, cp);
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

Utf8Step next_generalized_code_point(std::string_view s, std::size_t at) {
    // Takes ED with A0..BF and then a continuation byte as a surrogate, the range that fits
    // rejects after ED. ED A0 80 yields 0xD000 | (0x20 << 6) = 0xD800. Anything else goes to the
    // strict decoder.
    if (static_cast<unsigned char>(s[at]) == 0xED && s.size() - at >= 3) {
        const auto b1 = static_cast<unsigned char>(s[at + 1]);
        const auto b2 = static_cast<unsigned char>(s[at + 2]);
        if (b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80)
            return {static_cast<char32_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F)), 3, Utf8Step::Kind::Valid};
    }
    return next_code_point(s, at);
}

}  // namespace common
