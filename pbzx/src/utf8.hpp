#pragma once
// UTF-8 validation with the position and length of the first bad sequence, which the cpio messages
// quote ("invalid utf-8 sequence of 1 bytes from index 3").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pbzx {

struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Bytes of the invalid sequence; none when the text ends inside a sequence that could still be valid.
    std::optional<std::size_t> error_len;

    std::string message() const;
};

std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// Each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pbzx
