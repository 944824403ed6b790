/*
 * Turns an HfsPlusError into readable text: each kind gets its own prefix before the stored text,
 * while the signature and version kinds format the numeric value instead.
 */
#include "hfsplus/error.hpp"

#include <fmt/format.h>

namespace hfsplus {

std::string HfsPlusError::message() const {
    switch (kind) {
        case Kind::Io: return "I/O error: " + text;
        case Kind::InvalidSignature:
            return fmt::format("invalid HFS+ signature: 0x{:04X} (expected 0x482B or 0x4858)", value);
        case Kind::InvalidBTree: return "invalid B-tree: " + text;
        case Kind::FileNotFound: return "file not found: " + text;
        case Kind::NotADirectory: return "not a directory: " + text;
        case Kind::CorruptedData: return "corrupted data: " + text;
        case Kind::UnsupportedVersion: return fmt::format("unsupported version: {}", value);
        case Kind::Unsupported: return "unsupported: " + text;
    }
    // Reached only for a kind value outside the listed enumerators; the bare text is returned
    // then.
    return text;
}

}  // namespace hfsplus
