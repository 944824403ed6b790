#pragma once
// Message-text helpers for the three placeholders that {fmt} does not render the way our messages need:
// a byte list "[77, 73, 83, 72]", an octal number "0o100644", a float with two decimals "1.00", and the
// quoted form of a text ("a\"b"). Plain "{}" and "{:#x}" go straight to {fmt}.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

// "[77, 73, 83, 72]": decimal bytes, comma and blank between them.
std::string byte_list(std::span<const std::uint8_t> bytes);

// "0o" then the octal digits (0 gives "0o0").
std::string octal(std::uint64_t value);

// Exactly two digits after the point, rounded from the exact value of the double, ties to even.
std::string two_decimals(double value);

// Which code points the quoted form escapes; the Python layer supplies CPython's Unicode tables.
struct UnicodeClasses {
    bool (*is_printable)(char32_t) = nullptr;        // nullptr: every non-control character is printable
    bool (*is_grapheme_extend)(char32_t) = nullptr;  // nullptr: nothing is a combining mark
};

// The text in double quotes; \\ \" \t \r \n \0 for those characters, \u{hex} for other control characters,
// non-printable characters and a combining mark at the very start; everything else as it is.
// Undecodable bytes are read as U+FFFD (shown as it is, being printable).
std::string quoted(std::string_view utf8, const UnicodeClasses& classes = {});

}  // namespace common
