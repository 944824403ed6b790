/*
 * Turns an XarError into readable text. Each kind gets its own prefix before the stored text, and
 * an invalid magic is printed as an eight-digit hexadecimal value beside the expected one.
 */
#include "pelm/error.hpp"

#include <fmt/format.h>

namespace pelm {

std::string XarError::message() const {
    switch (kind) {
        case Kind::Io: return "I/O error: " + text;
        case Kind::InvalidMagic: return fmt::format("invalid XAR magic: 0x{:08X} (expected 0x78617221)", value);
        case Kind::XmlParse: return "XML parse error: " + text;
        case Kind::FileNotFound: return "file not found: " + text;
        case Kind::UnsupportedEncoding: return "unsupported encoding: " + text;
        case Kind::Decompression: return "decompression failed: " + text;
        case Kind::InvalidPath: return "invalid path: " + text;
        case Kind::InvalidHeader: return "invalid XAR header: " + text;
        case Kind::InvalidToc: return "invalid table of contents: " + text;
    }
    // A kind value outside the listed cases falls back to the bare text.
    return text;
}

}  // namespace pelm
