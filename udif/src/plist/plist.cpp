/*
 * Chooses which of the three property-list forms a buffer holds and hands it to that form's
 * parser, turning allocation failures and stray exceptions into error strings. It also holds the
 * scalar helpers all three parsers share. Budget counts values and payload bytes against the fixed
 * caps. Integer and real text are converted with std::from_chars after the sign is handled by
 * hand. Dates convert between civil UTC fields and seconds since 2001 in both directions, through
 * day counts from 1970 that are shifted by a fixed 11323 days.
 */
#include "udif/plist.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <new>

#include "parsers.hpp"

namespace udif::plist {

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

// Scans the pairs in stored order, so with duplicate keys the first one wins. Any value that is
// not a dictionary yields nullptr rather than an error.
const Value* Value::find(std::string_view key) const {
    if (type != Type::Dictionary) return nullptr;
    for (const auto& [name, value] : dictionary)
        if (name == key) return &value;
    return nullptr;
}

namespace {

using detail::Bytes;

bool starts_with(Bytes bytes, std::size_t at, std::string_view prefix) {
    // The test is written as a subtraction so that at + prefix.size() can never overflow; an
    // offset past the end is simply false.
    if (at > bytes.size() || bytes.size() - at < prefix.size()) return false;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + at, prefix.size()) == prefix;
}

}  // namespace

std::expected<Value, std::string> parse(std::span<const std::uint8_t> bytes) {
    // The form is told by its first bytes, as Apple's reader does: the binary magic, else an XML prolog or
    // root tag (after a UTF-8 byte-order mark and blanks), else the OpenStep text form.
    try {
        if (starts_with(bytes, 0, "bplist")) {
            // Any other "bplist" version is rejected here rather than falling through to the text
            // parser, which would only report a confusing syntax error.
            if (!starts_with(bytes, 0, "bplist00")) return std::unexpected("unsupported binary plist version");
            return detail::parse_binary(bytes);
        }
        // The byte-order mark and the blanks are skipped only to detect the form. parse_xml still
        // receives the whole buffer, mark included.
        std::size_t at = starts_with(bytes, 0, "\xEF\xBB\xBF") ? 3 : 0;
        while (at < bytes.size() && detail::is_plist_space(static_cast<char>(bytes[at]))) ++at;
        // "<!--" is included so that a file opening with a comment is still read as XML. Anything
        // else, empty input included, goes to the OpenStep parser.
        for (std::string_view xml_start : {"<?xml", "<plist", "<!DOCTYPE", "<!--"})
            if (starts_with(bytes, at, xml_start)) return detail::parse_xml(bytes);
        return detail::parse_ascii(bytes);
    } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory");
    } catch (const std::exception& e) {
        // Nothing below is meant to throw; this keeps a programming error from escaping as an exception.
        return std::unexpected(fmt::format("internal error: {}", e.what()));
    }
}

namespace detail {

Parsed<void> Budget::add_value() {
    // The cap is checked before the increment, so the kMaxValues-th value is accepted and the one
    // after it fails.
    if (values_ >= kMaxValues) return std::unexpected(fmt::format("more than {} values", kMaxValues));
    ++values_;
    return {};
}

Parsed<void> Budget::check_room_for(std::uint64_t count) const {
    // Written as count > kMaxValues - values_ so that the sum cannot overflow. values_ never
    // exceeds kMaxValues, so the subtraction cannot wrap: with 10 slots left, 10 passes and 11
    // fails.
    if (count > kMaxValues - values_) return std::unexpected(fmt::format("more than {} values", kMaxValues));
    return {};
}

Parsed<void> Budget::add_payload(std::uint64_t bytes) {
    // Same overflow-free form as check_room_for. On failure payload_ is left unchanged, so the
    // total always stays within kMaxPayloadBytes.
    if (bytes > kMaxPayloadBytes - payload_)
        return std::unexpected(fmt::format("strings and data larger than {} MiB", kMaxPayloadBytes >> 20));
    payload_ += bytes;
    return {};
}

std::string nesting_error() { return fmt::format("nesting deeper than {} levels", kMaxDepth); }

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && is_plist_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_plist_space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The prefix is recognised only after the sign, so "-0x10" gives -16 and "0x-10" fails at the
    // digit check.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // A bare sign or prefix such as "+" or "0x" leaves nothing to convert and is rejected here.
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // from_chars would take a second sign after "0x"; digits only.
    if (ec != std::errc{} || end != text.data() + text.size() || text[0] == '-' || text[0] == '+') return std::nullopt;
    if (negative) {
        // Negatives may reach 2^63. Negating in unsigned arithmetic wraps, so
        // "-9223372036854775808" becomes the bit pattern of INT64_MIN.
        if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
        return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
    }
    // Magnitudes above INT64_MAX keep their 64 bits, so "0xFFFFFFFFFFFFFFFF" is stored as -1.
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_real_text(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A second sign is rejected here; otherwise "+-1" would reach from_chars, which accepts a
    // leading '-', and it would parse as -1.
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // Out-of-range values come back as ERANGE; like strtod, keep the overflow as infinity and the
    // underflow as the rounded value from_chars leaves.
    if (end != text.data() + text.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range))
        return std::nullopt;
    return negative ? -value : value;
}

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so the leap day falls at the end of the counted year. For January
    // and February this moves the date into the previous year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1. For January 1 the shifted month is 10: (153*10+2)/5 =
    // 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2001-01-01 the year becomes 2000, so era = 5, yoe = 0 and doe = 306, giving 730485 + 306
    // - 719468 = 11323.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
    // The inverse of days_from_civil: the same shift moves day 0 from 1970-01-01 to the
    // March-based origin the era arithmetic uses.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Months January and February belong to the next civil year, because the computed year began
    // in March.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Equals days_from_civil(2001, 1, 1), as traced above, so subtracting it moves day 0 to the
// binary-plist reference date.
constexpr std::int64_t kDaysFrom1970To2001 = 11323;

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Requires exactly count ASCII digits at that position, with no sign or space. Callers ask for at
// most four, so value cannot overflow an int.
std::optional<int> fixed_digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<double> seconds_since_2001(int year, int month, int day, int hour, int minute, int second) {
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is allowed, and it counts as the first second of the next minute. The year is not
    // checked here, and callers pass only unsigned digit fields.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // February gets one more day in leap years, so 2000-02-29 passes and 1900-02-29 fails.
    if (day > kMonthDays[month - 1] + (month == 2 && is_leap(year))) return std::nullopt;
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kDaysFrom1970To2001;
    // Example: 2001-01-02T00:00:01 gives days = 1 and 86400 + 1 = 86401 seconds.
    return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::optional<double> parse_iso8601(std::string_view text) {
    // Only the exact 20-character layout is accepted. Fractional seconds and numeric offsets fail.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto year = fixed_digits(text, 0, 4), month = fixed_digits(text, 5, 2), day = fixed_digits(text, 8, 2);
    auto hour = fixed_digits(text, 11, 2), minute = fixed_digits(text, 14, 2), second = fixed_digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    return seconds_since_2001(*year, *month, *day, *hour, *minute, *second);
}

std::optional<double> parse_gnustep_date(std::string_view text) {
    // Exactly 25 characters, with the offset sign at position 20 followed by four digits.
    if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':' || text[19] != ' ' || (text[20] != '+' && text[20] != '-'))
        return std::nullopt;
    auto year = fixed_digits(text, 0, 4), month = fixed_digits(text, 5, 2), day = fixed_digits(text, 8, 2);
    auto hour = fixed_digits(text, 11, 2), minute = fixed_digits(text, 14, 2), second = fixed_digits(text, 17, 2);
    auto zone_hours = fixed_digits(text, 21, 2), zone_minutes = fixed_digits(text, 23, 2);
    if (!year || !month || !day || !hour || !minute || !second || !zone_hours || !zone_minutes || *zone_minutes > 59)
        return std::nullopt;
    auto local = seconds_since_2001(*year, *month, *day, *hour, *minute, *second);
    if (!local) return std::nullopt;
    const int zone = (*zone_hours * 3600 + *zone_minutes * 60) * (text[20] == '-' ? -1 : 1);
    // UTC is local time minus the offset, so 12:00 at "+0100" becomes 11:00 UTC, 3600 seconds
    // less.
    return *local - zone;
}

std::string format_iso8601(double seconds) {
    // 10000 years either side of 2001 is far inside the range of the day arithmetic.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 4e11) return {};
    // floor moves fractions toward the earlier second: -0.5 becomes -1, which is
    // 2000-12-31T23:59:59Z.
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    std::int64_t days = whole / 86400, rest = whole % 86400;
    // Integer division truncates toward zero, so a negative remainder is folded into the previous
    // day: whole = -1 gives days 0 and rest -1, then days -1 and rest 86399.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const Civil date = civil_from_days(days + kDaysFrom1970To2001);
    // Year 0, years before it and years past 9999 would not fit the four-digit layout, so they
    // give the empty string.
    if (date.year < 1 || date.year > 9999) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

}  // namespace detail
}  // namespace udif::plist
