/*
 * Builds the readable text for a MorvError from its kind. Most kinds prefix the stored text, while
 * the compression-type and checksum kinds print the numeric value and got fields in hexadecimal
 * with a 0x prefix (255 prints as 0xff).
 */
#include "udif/error.hpp"

#include <fmt/format.h>

namespace udif {

std::string MorvError::message() const {
    switch (kind) {
        case Kind::InvalidMagic: return "invalid DMG magic: expected 'koly' trailer";
        case Kind::Io: return "I/O error: " + text;
        case Kind::InvalidPlist: return "invalid plist: " + text;
        case Kind::InvalidBlockMap: return "invalid block map: " + text;
        case Kind::Decompression: return "decompression error: " + text;
        case Kind::Compression: return "compression error: " + text;
        case Kind::UnsupportedCompression: return fmt::format("unsupported compression type: {:#x}", value);
        case Kind::FileNotFound: return "file not found: " + text;
        case Kind::Unsupported: return "unsupported: " + text;
        case Kind::ChecksumMismatch: return fmt::format("checksum mismatch: expected {:#x}, got {:#x}", value, got);
    }
    // Reached only if kind holds a value outside the listed cases; the stored text is then
    // returned as it is.
    return text;
}

}  // namespace udif
