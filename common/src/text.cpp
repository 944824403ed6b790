/*
 * Formats values for display: bytes as a bracketed decimal list, integers in octal with a 0o
 * prefix, doubles to two decimals, and UTF-8 text as a double-quoted literal with escapes.
 */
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

// For example, 493 becomes "0o755".
std::string octal(std::uint64_t value) { return fmt::format("0o{:o}", value); }

std::string two_decimals(double value) {
    // glibc's printf rounds the exact binary value, ties to even, which is the rule we show.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

std::string quoted(std::string_view utf8, const UnicodeClasses& classes) {
    std::string out = "\"";
    std::size_t i = 0;
    bool first = true;
    while (i < utf8.size()) {
        const Utf8Step step = next_code_point(utf8, i);
        const char32_t cp = step.code_point;
        i += step.length;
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
                // Only the first code point is checked for a grapheme-extending mark, which is
                // then escaped instead of joining the opening quote.
                bool leading_mark = first && classes.is_grapheme_extend && classes.is_grapheme_extend(cp);
                if (control || !printable || leading_mark)
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else append_utf8(out, cp);
            }
        }
        first = false;
    }
    out += '"';
    return out;
}

}  // namespace common
