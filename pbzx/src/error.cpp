/*
 * Turns a PbzxError into its user-facing text, which is a fixed prefix chosen by kind followed by
 * the stored detail.
 */
#include "pbzx/error.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace pbzx {

std::string PbzxError::message() const {
    switch (kind) {
        // The four bytes actually read are printed as a list, since they need not be printable.
        case Kind::InvalidMagic: return "Invalid PBZX magic: expected 'pbzx', got " + common::byte_list(magic);
        case Kind::Io: return "I/O error: " + text;
        case Kind::Decompression: return "Decompression error: " + text;
        // Only chunk errors also quote the byte offset held in the error.
        case Kind::InvalidChunk: return fmt::format("Invalid chunk at offset {}: {}", offset, text);
        case Kind::InvalidCpio: return "Invalid CPIO archive: " + text;
        case Kind::FileNotFound: return "File not found: " + text;
        case Kind::InvalidPath: return "Invalid path: " + text;
        case Kind::Compression: return "Compression error: " + text;
        case Kind::CorruptedData: return "Corrupted data: " + text;
    }
    // Reached for a kind value outside the listed cases; the bare text is returned.
    return text;
}

}  // namespace pbzx
