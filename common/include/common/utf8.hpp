#pragma once
// UTF-8 for names and texts read from files: one decoder (next_code_point) and what is built on it:
// validation that says where the first bad sequence is (the messages quote it: "invalid utf-8 sequence of
// 1 bytes from index 3"), lossy decoding, and encoding of one code point.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One decoded code point. An ill-formed sequence is read as U+FFFD over its maximal ill-formed subpart
// (the Unicode standard's recommended practice, which CPython's "replace" handler follows): the lead
// byte and the continuation bytes that could still have begun a valid sequence, at least one byte.
struct Utf8Step {
    enum class Kind {
        Valid,
        Invalid,    // ill-formed where it stands
        Truncated,  // a valid beginning cut by the end of the text
    };
    char32_t code_point = kReplacementCharacter;
    std::size_t length = 1;  // bytes taken
    Kind kind = Kind::Invalid;

    bool valid() const { return kind == Kind::Valid; }
};

// The code point that starts at `at` (which must be inside `bytes`).
Utf8Step next_code_point(std::string_view bytes, std::size_t at);

struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Bytes of the invalid sequence; none when the text ends inside a sequence that could still be valid.
    std::optional<std::size_t> error_len;
    std::string message() const;
};

std::optional<Utf8Error> validate_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes); }

// Each ill-formed sequence replaced by U+FFFD, as next_code_point reads it.
std::string utf8_lossy(std::string_view bytes);

// Appends one code point; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Generalised UTF-8: UTF-8 that also carries unpaired surrogates (U+D800 to U+DFFF), each in the three
// bytes the UTF-8 pattern gives it (0xED 0xA0..0xBF 0x80..0xBF). Names kept as UTF-16 code units may
// hold an unpaired surrogate; in this form such a name keeps it, and stays apart from every other name.
void append_generalized_utf8(std::string& out, char32_t code_point);
// next_code_point, with a surrogate's three-byte form read as that surrogate.
Utf8Step next_generalized_code_point(std::string_view bytes, std::size_t at);

}  // namespace common
