// The name hash of hashed directory-record keys (j_drec_hashed_key_t). The APFS reference hashes the
// name's code points after normalisation: full case folding first on case-insensitive volumes, then
// canonical decomposition (NFD). The Unicode data comes from unicode_tables.inc, generated from CPython's
// unicodedata by apfs/tools/make_unicode_tables.py.
//
// A table of another Unicode version than the writer's can only give some names another hash than the
// one on disk. Lookups are safe against that: a key search that finds no record of the name is followed
// by a scan of the whole directory (find_drec), so a differing table costs speed, never a wrong answer.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>

#include "apfs/records.hpp"
#include "common/utf8.hpp"

namespace apfs::catalog {

namespace {

#include "unicode_tables.inc"

// The code points `c` maps to in one of the generated mappings (sorted keys, u16 references of
// offset << 3 | length into the pool); empty when the table does not list it.
template <std::size_t N, std::size_t P>
std::span<const char32_t> mapping_of(const char32_t (&keys)[N], const std::uint16_t (&refs)[N],
                                     const char32_t (&pool)[P], char32_t c) {
    const auto* it = std::lower_bound(std::begin(keys), std::end(keys), c);
    if (it == std::end(keys) || *it != c) return {};
    const std::uint16_t ref = refs[it - std::begin(keys)];
    return std::span<const char32_t>(pool).subspan(ref >> 3, ref & 7);
}

std::uint8_t combining_class(char32_t c) {
    const auto* it = std::upper_bound(std::begin(kCombiningFirst), std::end(kCombiningFirst), c);
    if (it == std::begin(kCombiningFirst)) return 0;
    const auto run = static_cast<std::size_t>(it - std::begin(kCombiningFirst)) - 1;
    return c <= kCombiningLast[run] ? kCombiningClass[run] : 0;
}

// Hangul syllables decompose by arithmetic (the Unicode standard, 3.12 Conjoining Jamo Behavior).
constexpr char32_t kHangulFirst = 0xAC00, kLeadFirst = 0x1100, kVowelFirst = 0x1161, kTrailBase = 0x11A7;
constexpr char32_t kVowels = 21, kTrails = 28, kSyllables = 19 * kVowels * kTrails;

void append_decomposed(std::u32string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(c);
        return;
    }
    if (c - kHangulFirst < kSyllables) {
        const char32_t s = c - kHangulFirst;
        out.push_back(kLeadFirst + s / (kVowels * kTrails));
        out.push_back(kVowelFirst + s % (kVowels * kTrails) / kTrails);
        if (s % kTrails) out.push_back(kTrailBase + s % kTrails);
        return;
    }
    const auto d = mapping_of(kDecompositionKeys, kDecompositionRefs, kDecompositionPool, c);
    if (d.empty()) out.push_back(c);
    else out.append(d.begin(), d.end());
}

// Canonical ordering: each run of non-starters sorted by combining class, stably, so marks of one class
// keep their order. Decompositions from the table are already in order within themselves; sorting the
// whole run after concatenation gives the same result as sorting the fully decomposed text.
void order_canonically(std::u32string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (combining_class(text[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && combining_class(text[end]) != 0) ++end;
        if (end - i > 1) {
            const auto first = text.begin() + static_cast<std::ptrdiff_t>(i);
            std::stable_sort(first, first + static_cast<std::ptrdiff_t>(end - i),
                             [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
        }
        i = end;
    }
}

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), byte-wise from a table.
constexpr std::array<std::uint32_t, 256> make_crc32c_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0u);
        table[i] = c;
    }
    return table;
}
constexpr auto kCrc32cTable = make_crc32c_table();

std::uint32_t crc32c_byte(std::uint32_t crc, std::uint8_t byte) {
    return (crc >> 8) ^ kCrc32cTable[(crc ^ byte) & 0xFF];
}

}  // namespace

std::optional<std::uint32_t> drec_name_hash(std::string_view name, bool case_insensitive) {
    std::u32string normal;
    normal.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const common::Utf8Step step = common::next_code_point(name, at);
        if (!step.valid()) return std::nullopt;  // the writer's hash of such bytes is not known
        at += step.length;
        char32_t c = step.code_point;
        if (case_insensitive) {
            if (c < 0x80) {
                if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
            } else if (const auto folded = mapping_of(kFoldKeys, kFoldRefs, kFoldPool, c); !folded.empty()) {
                for (char32_t f : folded) append_decomposed(normal, f);
                continue;
            }
        }
        append_decomposed(normal, c);
    }
    order_canonically(normal);
    // The APFS reference complements the finished CRC-32C, which undoes its final inversion: the hash is
    // the register as the last byte of the UTF-32LE text leaves it, started at all ones, low 22 bits.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char32_t c : normal)
        for (int shift = 0; shift < 32; shift += 8) crc = crc32c_byte(crc, static_cast<std::uint8_t>(c >> shift));
    return crc & 0x3FFFFFu;
}

}  // namespace apfs::catalog
