// CpioReader::extract_path: the archive's entries, as the extraction engine takes them.

#include <fmt/format.h>

#include "common/extract/engine.hpp"
#include "common/safe_extract.hpp"
#include "pbzx/cpio.hpp"

namespace pbzx {

namespace {

namespace ex = common::extract;

// The words of cpio extraction failures.
struct CpioFormat : ex::TextErrors<PbzxError> {
    using Error = PbzxError;
    static PbzxError refused(const common::ExtractError& e) {
        if (e.kind == common::ExtractError::Kind::SymlinkInPath)
            return PbzxError::io(fmt::format("refusing to follow the symbolic link {} inside the destination", e.path));
        return path_refused(e.kind == common::ExtractError::Kind::Traversal ? common::PathRefusal::Traversal
                                                                            : common::PathRefusal::NulInPath,
                            e.path);
    }
    static Result<std::string> sanitize(std::string_view relative) { return sanitize_path(relative); }
};

constexpr std::uint32_t kPermissionBits = 07777;

}  // namespace

Result<common::ExtractStats> CpioReader::extract_path(std::string_view base_path, const std::string& dest,
                                                      std::optional<std::uint64_t> input_size) {
    std::string base = normalize_cpio_path(base_path);
    while (!base.empty() && base.back() == '/') base.pop_back();

    ex::Options<PbzxError> options;
    options.selection = base.empty() ? ex::Selection::everything() : ex::Selection::below(base);
    options.input_size = input_size.value_or(data_.size());
    options.parents_of_unwritten = true;
    ex::Extraction<CpioFormat> extraction(dest, std::move(options));

    // Entries are read in archive order; a file's data stays where it lies in the archive's memory.
    bool started = false;
    CpioHeader h;
    std::string path;
    return extraction.run([&]() -> Result<std::optional<ex::Entry<PbzxError>>> {
        if (!started) {
            started = true;
            auto start = rewind();
            if (!start) return std::unexpected(std::move(start.error()));
            if (!*start) return std::nullopt;
        }
        auto next = read_header();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next || (*next)->is_trailer()) return std::nullopt;
        h = std::move(**next);
        path = normalize_cpio_path(h.name);

        ex::Entry<PbzxError> entry;
        entry.path = path;
        entry.label = h.name;
        if (h.type() == kTypeRegular) {
            auto data = read_data(h.filesize);
            if (!data) return std::unexpected(CpioFormat::naming(std::move(data.error()), h.name));
            entry.data.bytes = *data;
            entry.permissions = h.mode & kPermissionBits;
            // The names of one hard-linked file share (dev, ino) and have nlink > 1. newc stores the data
            // with the last name only, the earlier ones come with size 0; odc stores it with every name.
            if (h.nlink > 1)
                entry.link = ex::Link{ex::LinkKey{std::uint64_t{h.devmajor} << 32 | h.devminor, h.ino}, h.nlink,
                                      variant_ == CpioVariant::Newc && h.filesize == 0};
            return entry;
        }
        entry.kind = h.type() == kTypeDirectory ? ex::EntryKind::Directory
                     : h.type() == kTypeSymlink ? ex::EntryKind::Symlink
                                                : ex::EntryKind::Special;
        if (auto r = skip_data(h.filesize); !r) return std::unexpected(std::move(r.error()));
        return entry;
    });
}

}  // namespace pbzx
