// Directory hard links (TN1150 "Directory Hard Links"): macOS stores a hard-linked directory once, as
// "dir_<link reference>" in a private folder at the root, and puts a file record of type 'fdrp' and
// creator 'MACS' at each of its names. The link reference is the record's bsd.special (iNodeNum).

#include <fmt/format.h>

#include <iterator>

#include "hfsplus/catalog.hpp"
#include "hfsplus/unicode.hpp"

namespace hfsplus::catalog {

namespace {

std::span<const std::uint16_t> private_dir_folder_units() {
    return {reinterpret_cast<const std::uint16_t*>(kPrivateDirFolderUnits), std::size(kPrivateDirFolderUnits) - 1};
}

Result<std::uint32_t> private_dir_folder(const CatalogTree& tree) {
    auto found = lookup_catalog(tree, kRootFolderId, private_dir_folder_units());
    if (!found) return std::unexpected(found.error());
    const auto* folder = *found ? std::get_if<CatalogFolder>(&**found) : nullptr;
    return folder ? folder->folder_id : 0;
}

}  // namespace

Result<void> follow_directory_link(const CatalogTree& tree, CatalogRecord& record, std::string_view shown,
                                   std::optional<std::uint32_t>* private_folder) {
    const auto* link = std::get_if<CatalogFile>(&record);
    if (!link || !link->is_directory_link()) return {};
    std::optional<std::uint32_t> local;
    std::optional<std::uint32_t>& folder_id = private_folder ? *private_folder : local;
    if (!folder_id) {
        auto id = private_dir_folder(tree);
        if (!id) return std::unexpected(id.error());
        folder_id = *id;
    }
    const std::uint32_t reference = link->bsd.special;
    auto missing = [&] {
        return HfsPlusError::corrupted_data(
            fmt::format("directory hard link {} names a missing dir_{}", shown, reference));
    };
    if (*folder_id == 0) return std::unexpected(missing());
    auto found = lookup_catalog(tree, *folder_id, unicode::string_to_utf16(fmt::format("dir_{}", reference)));
    if (!found) return std::unexpected(found.error());
    if (!*found || !std::holds_alternative<CatalogFolder>(**found)) return std::unexpected(missing());
    record = std::move(**found);
    return {};
}

}  // namespace hfsplus::catalog
