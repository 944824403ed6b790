/*
 * Converts HFS+ catalog names between UTF-16 units and UTF-8 text, and orders them.
 * Case-insensitive comparison folds each unit through a sorted lookup table and skips units that
 * fold to zero, while binary comparison orders raw units. Text conversion passes ASCII straight
 * through, joins or splits surrogate pairs, and keeps lone surrogates through a generalized UTF-8
 * encoding rather than dropping them. The catalog-name wrappers also swap '/' and ':', so that a
 * name holding a slash can appear in a slash-separated path.
 */
#include "hfsplus/unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/utf8.hpp"

namespace hfsplus::unicode {

using common::append_utf8;

namespace {

struct FoldPair {
    std::uint16_t unit;
    std::uint16_t folded;
};

constexpr FoldPair kFoldTable[] = {
#include "casefold_table.inc"
};

// Demands strictly increasing units, so the table also holds no duplicate unit whose fold
// lower_bound could pick arbitrarily.
constexpr bool table_is_sorted() {
    for (std::size_t i = 1; i < std::size(kFoldTable); ++i)
        if (kFoldTable[i - 1].unit >= kFoldTable[i].unit) return false;
    return true;
}
static_assert(table_is_sorted(), "binary search needs the fold table sorted by unit");

Ordering order_of(std::uint32_t a, std::uint32_t b) {
    return a < b ? Ordering::Less : (a > b ? Ordering::Greater : Ordering::Equal);
}

constexpr std::uint16_t kSlash = '/';
constexpr std::uint16_t kColon = ':';

bool is_high(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// Binary search over the table; a unit with no entry folds to itself.
std::uint16_t fold_unit(std::uint16_t unit) {
    const auto* end = std::end(kFoldTable);
    const auto* it = std::lower_bound(std::begin(kFoldTable), end, unit,
                                      [](const FoldPair& p, std::uint16_t u) { return p.unit < u; });
    return (it != end && it->unit == unit) ? it->folded : unit;
}

Ordering compare_binary(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return order_of(a[i], b[i]);
    // When one name is a prefix of the other, the shorter sorts first, e.g. "ab" before "abc".
    return order_of(a.size(), b.size());
}

Ordering compare_case_folding(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
    std::size_t i = 0, j = 0;
    for (;;) {
        // 0 stands for "name exhausted"; it sorts before every folded unit (U+0000 itself folds to 0xFFFF).
        std::uint16_t c1 = 0, c2 = 0;
        while (c1 == 0 && i < a.size()) c1 = fold_unit(a[i++]);
        while (c2 == 0 && j < b.size()) c2 = fold_unit(b[j++]);
        // Units folding to zero were skipped by the loops above, so names differing only in such
        // units compare Equal.
        if (c1 != c2) return order_of(c1, c2);
        if (c1 == 0) return Ordering::Equal;
    }
}

std::string utf16_to_string(std::span<const std::uint16_t> units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint16_t u = units[i];
        if (u < 0x80) {  // nearly every name is ASCII
            out.push_back(static_cast<char>(u));
        } else if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
            // A high and low surrogate pair joins into one code point, e.g. 0xD83D 0xDE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (is_high(u) || is_low(u)) {
            // A surrogate without its partner still yields bytes, so the name keeps its length and
            // stays distinct.
            common::append_generalized_utf8(out, u);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::vector<std::uint16_t> string_to_utf16(std::string_view text) {
    std::vector<std::uint16_t> out;
    string_to_utf16(text, out);
    return out;
}

void string_to_utf16(std::string_view text, std::vector<std::uint16_t>& out) {
    // The output vector is cleared first, so a caller may reuse one buffer across names.
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Nearly every name is ASCII, one unit per byte.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out.push_back(static_cast<unsigned char>(text[i++]));
            continue;
        }
        const common::Utf8Step step = common::next_generalized_code_point(text, i);
        const char32_t c = step.code_point;
        i += step.length;
        // Splits a code point above the BMP, e.g. 0x1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and
        // 0xF600 & 0x3FF = 0x200 gives 0xDE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(c));
        }
    }
}

std::string catalog_name_to_text(std::span<const std::uint16_t> units) {
    std::string text = utf16_to_string(units);
    // A '/' inside a catalog name would read as a path separator, so it is shown as ':';
    // text_to_catalog_name reverses this.
    std::replace(text.begin(), text.end(), static_cast<char>(kSlash), static_cast<char>(kColon));
    return text;
}

std::vector<std::uint16_t> text_to_catalog_name(std::string_view component) {
    std::vector<std::uint16_t> units;
    text_to_catalog_name(component, units);
    return units;
}

void text_to_catalog_name(std::string_view component, std::vector<std::uint16_t>& out) {
    string_to_utf16(component, out);
    std::replace(out.begin(), out.end(), kColon, kSlash);
}

}  // namespace hfsplus::unicode
