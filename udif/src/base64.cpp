// RFC 4648 Base64 as XML plists carry <data>: the writer wraps lines and indents them to the element's
// depth, so whitespace may appear anywhere; a final group may come without its '=' padding, which Apple's
// reader tolerates, but one lone character cannot encode a byte.

#include <array>
#include <fmt/format.h>

#include "udif/plist.hpp"

namespace udif::plist {

namespace {

constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    int filled = 0;   // characters of the current group
    int padding = 0;  // '=' seen; once set, only more '=' and whitespace may follow
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (filled < 2 || filled + padding >= 4) return std::unexpected("misplaced base64 padding");
            ++padding;
            continue;
        }
        const int sextet = kDecodeTable[c];
        if (sextet < 0) return std::unexpected(fmt::format("invalid base64 character {:#04x}", c));
        if (padding != 0) return std::unexpected("base64 data after padding");
        group = (group << 6) | static_cast<std::uint32_t>(sextet);
        if (++filled == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            filled = 0;
        }
    }
    if (padding != 0 && filled + padding != 4) return std::unexpected("incomplete base64 padding");
    if (filled == 1) return std::unexpected("truncated base64 group");
    if (filled == 2) out.push_back(static_cast<std::uint8_t>(group >> 4));
    if (filled == 3) {
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return out;
}

}  // namespace udif::plist
