#pragma once
// Names on disk are meant to be UTF-8 but nothing enforces it; they are decoded leniently, each invalid
// sequence (its maximal ill-formed subpart) becoming one U+FFFD.

#include <string>
#include <string_view>

namespace apfs {

std::string utf8_lossy(std::string_view bytes);

}  // namespace apfs
