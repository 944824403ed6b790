#pragma once

#include "common/utf8.hpp"
// What the three property-list parsers share: the limits every form obeys, the budget that enforces them,
// and the scalar conversions (integers, dates, UTF-8) whose rules must not differ between forms.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "udif/plist.hpp"

namespace udif::plist::detail {

using Bytes = std::span<const std::uint8_t>;
template <class T>
using Parsed = std::expected<T, std::string>;

// Disk-image plists nest four deep (root, resource-fork, blkx array, entry). 256 leaves room for any
// hand-made plist while keeping the recursive descent of every form far from the end of a thread's stack.
inline constexpr unsigned kMaxDepth = 256;

// A disk image has one blkx entry per partition and each entry is a handful of values, so real plists hold
// hundreds of values. A million is generous and keeps hostile input (above all a binary plist that
// references one container many times over) from building a tree of more than about 150 MB.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 20;

// The bytes of all strings, keys and data together. A binary plist may reference one large object many
// times, so the tree can be far larger than the file; no real disk-image plist comes near 256 MiB.
inline constexpr std::uint64_t kMaxPayloadBytes = std::uint64_t{256} << 20;

// Counts what a parse has built so far against the limits above.
class Budget {
public:
    Parsed<void> add_value();
    // Fails when `count` more values could not fit, before a container reserves room for them.
    Parsed<void> check_room_for(std::uint64_t count) const;
    Parsed<void> add_payload(std::uint64_t bytes);

private:
    std::size_t values_ = 0;
    std::uint64_t payload_ = 0;
};

std::string nesting_error();

// Decimal or "0x" hexadecimal, optional sign, nothing else (callers trim). Negative values down to
// INT64_MIN; positive ones up to UINT64_MAX, kept as the same 64 bits in the signed field.
std::optional<std::int64_t> parse_integer_text(std::string_view text);
// A decimal or exponent form, "inf", "infinity" or "nan" (any case), optional sign.
std::optional<double> parse_real_text(std::string_view text);

// Seconds since 2001-01-01T00:00:00Z (the reference date of binary plists) for a proleptic Gregorian
// date and time in UTC; nullopt for an out-of-range field.
std::optional<double> seconds_since_2001(int year, int month, int day, int hour, int minute, int second);
// "YYYY-MM-DDTHH:MM:SSZ" as XML plists write it.
std::optional<double> parse_iso8601(std::string_view text);
// GNUstep's "YYYY-MM-DD HH:MM:SS +HHMM" of <*D...>.
std::optional<double> parse_gnustep_date(std::string_view text);
// The ISO 8601 text for a time (fraction dropped); empty outside the years 1 to 9999.
std::string format_iso8601(double seconds);

using common::append_utf8;

inline bool is_plist_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
std::string_view trim_space(std::string_view text);

Parsed<Value> parse_xml(Bytes bytes);
Parsed<Value> parse_binary(Bytes bytes);
Parsed<Value> parse_ascii(Bytes bytes);

}  // namespace udif::plist::detail
