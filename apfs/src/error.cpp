/*
 * Turns an ApfsError into one line of text: each kind has a fixed prefix, followed by the error's
 * text, or, for a bad magic, by its value as eight upper-case hex digits.
 */
#include "apfs/error.hpp"

#include <fmt/format.h>

namespace apfs {

std::string ApfsError::message() const {
    switch (kind) {
        case Kind::Io: return "I/O error: " + text;
        case Kind::InvalidMagic: return fmt::format("invalid magic: 0x{:08X}", value);
        case Kind::InvalidChecksum: return "invalid checksum";
        case Kind::InvalidBTree: return "invalid B-tree: " + text;
        case Kind::FileNotFound: return "file not found: " + text;
        case Kind::NotADirectory: return "not a directory: " + text;
        case Kind::CorruptedData: return "corrupted data: " + text;
        case Kind::NoVolume: return "no volume found in container";
        case Kind::Unsupported: return "unsupported: " + text;
    }
    // Reached only when kind matches none of the cases above; the bare text is returned then.
    return text;
}

}  // namespace apfs
