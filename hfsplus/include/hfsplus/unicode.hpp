#pragma once
// Catalog name order and the conversions between catalog names (UTF-16 code units) and text (UTF-8).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hfsplus/ordering.hpp"

namespace hfsplus::unicode {

// HFSX volumes with key compare type 0xBC (kHFSBinaryCompare) order names by raw code units.
Ordering compare_binary(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);

// HFS+ volumes, and HFSX volumes with key compare type 0xCF (kHFSCaseFolding), order names as TN1150's
// FastUnicodeCompare does: each unit is mapped through Apple's lower-case table, units that map to 0 are
// skipped, and the mapped units are compared in order (the shorter name first when one is a prefix).
Ordering compare_case_folding(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b);

// The unit that `unit` compares as under case folding: 0 for a skipped unit, 0xFFFF for U+0000.
std::uint16_t fold_unit(std::uint16_t unit);

// Text in generalised UTF-8 (common/utf8.hpp), so that every name keeps its units: an unpaired
// surrogate stands as itself, and two names that differ in their units differ in their text. Never
// fails; U+0000 is kept as a NUL byte.
std::string utf16_to_string(std::span<const std::uint16_t> units);
// The units back; a surrogate's three-byte form is that surrogate, other invalid UTF-8 becomes U+FFFD.
std::vector<std::uint16_t> string_to_utf16(std::string_view text);
// The same into `out`, replacing what it held (a path lookup converts component after component).
void string_to_utf16(std::string_view text, std::vector<std::uint16_t>& out);

// macOS shows a "/" stored in a catalog name as ":" (the classic Mac OS path separator cannot occur in a
// name, and "/" cannot occur in a POSIX path component), and looks up ":" as "/". We do the same, so every
// walk path names its entry again.
std::string catalog_name_to_text(std::span<const std::uint16_t> units);
std::vector<std::uint16_t> text_to_catalog_name(std::string_view component);
void text_to_catalog_name(std::string_view component, std::vector<std::uint16_t>& out);

}  // namespace hfsplus::unicode
