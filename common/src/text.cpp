#include "common/text.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "common/utf8.hpp"

namespace common {

std::string byte_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    out += ']';
    return out;
}

std::string octal(std::uint64_t value) { return fmt::format("0o{:o}", value); }

std::string two_decimals(double value) {
    // glibc's printf rounds the exact binary value, ties to even, which is the rule we show.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

namespace {

// Decodes one UTF-8 sequence; returns false (consuming one byte) on malformed input.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return false;
    }
    if (len == 1) {
        cp = b0;
        ++i;
        return true;
    }
    char32_t v = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        v = (v << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        ++i;
        return false;
    }
    cp = v;
    i += len;
    return true;
}

}  // namespace

std::string quoted(std::string_view utf8, const UnicodeClasses& classes) {
    std::string out = "\"";
    std::size_t i = 0;
    bool first = true;
    while (i < utf8.size()) {
        char32_t cp = 0xFFFD;
        if (!next_code_point(utf8, i, cp)) cp = 0xFFFD;
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default: {
                bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
                bool printable = classes.is_printable ? classes.is_printable(cp) : true;
                bool leading_mark = first && classes.is_grapheme_extend && classes.is_grapheme_extend(cp);
                if (control || !printable || leading_mark)
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    append_utf8(out, cp);
            }
        }
        first = false;
    }
    out += '"';
    return out;
}

}  // namespace common
