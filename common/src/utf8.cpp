#include "common/utf8.hpp"

#include <fmt/format.h>

namespace common {

namespace {

std::size_t sequence_width(unsigned char first) {
    if (first < 0x80) return 1;
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at `i`, or the error. The second byte's allowed range depends on the
// first (no overlong forms, no surrogates, nothing above U+10FFFF); later bytes are plain continuations.
std::optional<Utf8Error> check_at(std::string_view s, std::size_t i, std::size_t& width) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char first = at(0);
    width = sequence_width(first);
    if (width == 0) return Utf8Error{i, 1};
    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= s.size()) return Utf8Error{i, std::nullopt};
        const unsigned char b = at(k);
        bool ok = continuation(b);
        if (k == 1) {
            if (first == 0xE0) ok = b >= 0xA0 && b <= 0xBF;
            else if (first == 0xED) ok = b >= 0x80 && b <= 0x9F;
            else if (first == 0xF0) ok = b >= 0x90 && b <= 0xBF;
            else if (first == 0xF4) ok = b >= 0x80 && b <= 0x8F;
        }
        if (!ok) return Utf8Error{i, k};
    }
    return std::nullopt;
}

}  // namespace

std::string Utf8Error::message() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        if (auto e = check_at(bytes, i, width)) return e;
        i += width;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t width = 0;
        if (auto e = check_at(bytes, i, width)) {
            out += "\xEF\xBF\xBD";
            i += e->error_len ? *e->error_len : bytes.size() - i;
            continue;
        }
        out.append(bytes.substr(i, width));
        i += width;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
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

}  // namespace common
