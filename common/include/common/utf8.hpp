#pragma once
// UTF-8 for names and texts read from files: validation that says where the first bad sequence is
// (the messages quote it: "invalid utf-8 sequence of 1 bytes from index 3"), lossy decoding, and
// encoding of one code point.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Bytes of the invalid sequence; none when the text ends inside a sequence that could still be valid.
    std::optional<std::size_t> error_len;
    std::string message() const;
};

std::optional<Utf8Error> validate_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes); }

// Each invalid sequence (its maximal ill-formed subpart, as the Unicode standard recommends) replaced
// by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends one code point; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace common
