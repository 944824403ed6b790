/*
 * Builds the readable text of an error by prefixing the message of the error held in `inner` with
 * the name of the layer that failed; `kind` selects which alternative of `inner` is read, so the
 * two must agree or std::get throws std::bad_variant_access.
 */
#include "morv/error.hpp"

namespace morv {

std::string MorvError::message() const {
    switch (kind) {
        case Kind::Io: return "I/O error: " + std::get<std::string>(inner);
        case Kind::Dmg: return "DMG error: " + std::get<udif::MorvError>(inner).message();
        case Kind::Hfs: return "HFS+ error: " + std::get<hfsplus::HfsPlusError>(inner).message();
        case Kind::Xar: return "XAR error: " + std::get<pelm::XarError>(inner).message();
        case Kind::Pbzx: return "PBZX error: " + std::get<pbzx::PbzxError>(inner).message();
        case Kind::Apfs: return "APFS error: " + std::get<apfs::ApfsError>(inner).message();
        case Kind::NoFilesystemPartition: return "no filesystem partition found in DMG";
        case Kind::InvalidPath: return "invalid path: " + std::get<std::string>(inner);
        case Kind::NoEntries: return "no entries found under: " + std::get<std::string>(inner);
    }
    // Reached only for a `kind` value outside the listed enumerators, which yields an empty
    // message.
    return {};
}

}  // namespace morv
