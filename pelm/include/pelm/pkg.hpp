#pragma once
// pelm::pkg::PkgReader: the installer-package view of a XAR archive. A product package has a root
// "Distribution" and one top-level "*.pkg" directory per component; a flat package has "PackageInfo"
// and "Payload" at its root. The documents are returned as text and the payload as its stored bytes
// (normally a PBZX stream, decoded elsewhere).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/archive.hpp"
#include "pelm/error.hpp"

namespace pelm::pkg {

class PkgReader {
public:
    explicit PkgReader(XarArchive archive) : archive_(std::move(archive)) {}

    // Names of the top-level "*.pkg" directories in list order; one empty name for a flat package;
    // nothing when the archive is neither.
    std::vector<std::string> components() const;
    // True when the archive has a "Distribution" entry.
    bool is_product_package() const;

    // The documents as UTF-8 text (invalid sequences replaced); none when the entry does not exist.
    Result<std::optional<std::string>> distribution();
    Result<std::optional<std::string>> package_info(std::string_view component);
    // The payload's stored bytes, decoded by its encoding only; FileNotFound when there is none.
    Result<std::vector<std::uint8_t>> payload(std::string_view component);
    // The same bytes as a byte source: a window onto the package's own source when the payload is
    // stored without encoding (as installer payloads are), so a package streamed to a temporary file is
    // not copied into memory to be decoded.
    Result<std::unique_ptr<common::ByteSource>> payload_source(std::string_view component);

    // The entry that payload reads: "{component}/Payload", or "Payload" for a flat package.
    Result<const toc::XarFile*> payload_entry(std::string_view component) const;

    XarArchive& archive() { return archive_; }
    const XarArchive& archive() const { return archive_; }

private:
    Result<std::optional<std::string>> document(const std::string& path);
    XarArchive archive_;
};

}  // namespace pelm::pkg
