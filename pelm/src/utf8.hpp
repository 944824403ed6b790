#pragma once
// UTF-8 checks for texts taken from the table of contents and from package documents.

#include <string>
#include <string_view>

namespace pelm::utf8 {

bool is_valid(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart, as the
// Unicode standard recommends).
std::string lossy(std::string_view bytes);

}  // namespace pelm::utf8
