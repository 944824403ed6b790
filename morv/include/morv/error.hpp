/*
 * A Kind tag plus a variant holding either the library's own error or plain text. The library
 * constructors are implicit, so a failing library result converts into Result<T> on return. The
 * pipeline's own cases are built only through named factories that store a message.
 */
#pragma once
// morv::MorvError: the pipeline's error, which wraps the error of each format library and adds the
// pipeline's own cases. Every failure that reaches Python is first one of these.

#include <expected>
#include <string>
#include <variant>

#include "apfs/error.hpp"
#include "hfsplus/error.hpp"
#include "pbzx/error.hpp"
#include "pelm/error.hpp"
#include "udif/error.hpp"

namespace morv {

class MorvError {
public:
    // Dmg, Hfs, Xar, Pbzx and Apfs hold their library's error in inner. Io, InvalidPath and
    // NoEntries hold a message, and NoFilesystemPartition holds an empty string.
    enum class Kind { Io, Dmg, Hfs, Xar, Pbzx, Apfs, NoFilesystemPartition, InvalidPath, NoEntries };

    // Each constructor sets kind to match the alternative it stores, so kind and inner always
    // agree.
    MorvError(udif::MorvError e) : kind(Kind::Dmg), inner(std::move(e)) {}
    MorvError(hfsplus::HfsPlusError e) : kind(Kind::Hfs), inner(std::move(e)) {}
    MorvError(pelm::XarError e) : kind(Kind::Xar), inner(std::move(e)) {}
    MorvError(pbzx::PbzxError e) : kind(Kind::Pbzx), inner(std::move(e)) {}
    MorvError(apfs::ApfsError e) : kind(Kind::Apfs), inner(std::move(e)) {}

    // Only the IoError's message is kept.
    static MorvError io(common::IoError e) { return MorvError(Kind::Io, std::move(e.message)); }
    static MorvError io(std::string text) { return MorvError(Kind::Io, std::move(text)); }
    static MorvError no_filesystem_partition() { return MorvError(Kind::NoFilesystemPartition, {}); }
    static MorvError invalid_path(std::string text) { return MorvError(Kind::InvalidPath, std::move(text)); }
    static MorvError no_entries(std::string text) { return MorvError(Kind::NoEntries, std::move(text)); }

    Kind kind;
    std::variant<std::string, udif::MorvError, hfsplus::HfsPlusError, pelm::XarError, pbzx::PbzxError, apfs::ApfsError>
        inner;

    std::string message() const;

private:
    // Private so that kind and the text alternative can only be paired through the factories
    // above.
    MorvError(Kind k, std::string text) : kind(k), inner(std::move(text)) {}
};

// A failure in any pipeline step is carried as this one error type.
template <class T>
using Result = std::expected<T, MorvError>;

}  // namespace morv
