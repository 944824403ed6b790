/*
 * Reads an installer package held in a XAR archive through PkgReader, which looks up entries in
 * the archive's table of contents by path. Components are found first. Each component's documents
 * and payload are then fetched under "{component}/{leaf}" paths built by entry_path. Documents
 * come back as text, and payloads come back either as bytes or as a byte source.
 */
#include "pelm/pkg.hpp"

#include "common/sink.hpp"
#include "pelm/heap.hpp"
#include "common/utf8.hpp"

namespace pelm::pkg {

namespace {

constexpr std::string_view kDistribution = "Distribution";
constexpr std::string_view kPackageInfo = "PackageInfo";
constexpr std::string_view kPayload = "Payload";
constexpr std::string_view kComponentSuffix = ".pkg";

// "{component}/{leaf}", or the leaf alone for a flat package's root entries. The component is used as
// given: "A.pkg/" makes "A.pkg//Payload", which names nothing.
std::string entry_path(std::string_view component, std::string_view leaf) {
    if (component.empty()) return std::string(leaf);
    std::string path(component);
    path.push_back('/');
    path.append(leaf);
    return path;
}

}  // namespace

std::vector<std::string> PkgReader::components() const {
    std::vector<std::string> names;
    for (const toc::XarFile& f : archive_.files())
        if (!f.parent && f.file_type == toc::XarFileType::Directory && f.name.size() >= kComponentSuffix.size() &&
            f.name.ends_with(kComponentSuffix))
            names.push_back(f.name);
    // Named components take precedence. Only when there are none does a root-level Payload or
    // PackageInfo make the archive one flat component, named by the empty string, which entry_path
    // turns into the bare leaf.
    if (!names.empty()) return names;
    const auto& files = archive_.files();
    if (toc::find_by_path(files, kPayload) || toc::find_by_path(files, kPackageInfo)) names.emplace_back();
    return names;
}

bool PkgReader::is_product_package() const { return toc::find_by_path(archive_.files(), kDistribution) != nullptr; }

// A missing entry gives an empty optional, not an error. Read failures are passed on, and bytes
// that are not valid UTF-8 are converted lossily rather than refused.
Result<std::optional<std::string>> PkgReader::document(const std::string& path) {
    const toc::XarFile* entry = toc::find_by_path(archive_.files(), path);
    if (!entry) return std::optional<std::string>();
    auto bytes = archive_.read_file(*entry);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::optional<std::string>(
        common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

Result<std::optional<std::string>> PkgReader::distribution() { return document(std::string(kDistribution)); }

Result<std::optional<std::string>> PkgReader::package_info(std::string_view component) {
    return document(entry_path(component, kPackageInfo));
}

Result<const toc::XarFile*> PkgReader::payload_entry(std::string_view component) const {
    const std::string path = entry_path(component, kPayload);
    const toc::XarFile* entry = toc::find_by_path(archive_.files(), path);
    if (!entry) return std::unexpected(XarError::file_not_found(path));
    return entry;
}

Result<std::vector<std::uint8_t>> PkgReader::payload(std::string_view component) {
    auto entry = payload_entry(component);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return archive_.read_file(**entry);
}

// Unlike payload, an octet-stream payload is served as a window over the archive without being
// read into memory. Encoded payloads are decoded whole first.
Result<std::unique_ptr<common::ByteSource>> PkgReader::payload_source(std::string_view component) {
    auto entry = payload_entry(component);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return archive_.entry_source(**entry);
}

}  // namespace pelm::pkg
