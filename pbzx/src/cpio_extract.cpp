// CpioReader::extract_path: writing the entries under a base path into a destination directory.

#include <map>
#include <tuple>

#include <fmt/format.h>

#include "common/parallel_extract.hpp"
#include "common/relative_path.hpp"
#include "common/safe_extract.hpp"
#include "common/text.hpp"
#include "pbzx/cpio.hpp"

namespace pbzx {

namespace {

PbzxError from_extract_error(const common::ExtractError& e) {
    using Kind = common::ExtractError::Kind;
    switch (e.kind) {
        case Kind::Io: return PbzxError::io(e.message());
        case Kind::Traversal: return PbzxError::invalid_path(fmt::format("Path traversal detected: {}", e.path));
        case Kind::NulInPath:
            return PbzxError::invalid_path(fmt::format("Path contains a NUL character: {}", common::quoted(e.path)));
        case Kind::SymlinkInPath:
            return PbzxError::io(fmt::format("refusing to follow the symbolic link {} inside the destination", e.path));
    }
    return PbzxError::io(e.message());
}

template <class T>
Result<T> lift(common::ExtractResult<T> r) {
    if (!r) return std::unexpected(from_extract_error(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

std::string_view parent_of(std::string_view rel) {
    std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

// newc stores a hard-linked file's data only with its last link; the earlier links come with size 0.
// They are written empty at their turn and filled when the data arrives.
using LinkKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // devmajor, devminor, ino
struct PendingLink {
    std::string rel;
    std::uint32_t mode;
};

constexpr std::uint32_t kPermissionBits = 07777;

}  // namespace

Result<common::ExtractStats> CpioReader::extract_path(std::string_view base_path, const std::string& dest) {
    std::string base = normalize_cpio_path(base_path);
    while (!base.empty() && base.back() == '/') base.pop_back();

    auto root = lift(common::ExtractRoot::open(dest));
    if (!root) return std::unexpected(std::move(root.error()));

    common::ExtractStats stats;
    auto start = rewind();
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) return stats;
    const bool newc = variant_ == CpioVariant::Newc;
    std::map<LinkKey, std::vector<PendingLink>> pending_links;
    const std::string base_dir = base + "/";

    // Directories are made here, in archive order; file data (which stays in the archive's memory) is
    // written on the pool, a batch at a time. Every failure goes through `fail`, so that a file before
    // it that failed on the pool is the one reported.
    common::FileBatch<PbzxError> files(*root, from_extract_error);
    const auto fail = [&](PbzxError e) { return std::unexpected(files.first_error(std::move(e))); };
    const auto make_directories = [&](std::string_view rel) -> Result<void> {
        if (auto r = files.before_touching(rel); !r) return r;
        if (auto d = lift(root->create_directories(rel)); !d) return fail(std::move(d.error()));
        return {};
    };

    while (data_.size() - position_ >= kMagicSize) {
        auto next = read_header();
        if (!next) return fail(std::move(next.error()));
        if (!*next || (*next)->is_trailer()) break;
        const CpioHeader& h = **next;

        const std::string n = normalize_cpio_path(h.name);
        const bool matches = base.empty() ? !n.empty() : (n == base || n.starts_with(base_dir));
        std::string rel = matches ? common::strip_base_prefix(n, base) : std::string();
        if (!matches || rel.empty()) {
            // The base itself is not created (dest stands for it), but a base directory counts.
            if (matches && h.type() == kTypeDirectory) ++stats.dirs;
            if (auto r = skip_data(h.filesize); !r) return fail(std::move(r.error()));
            continue;
        }
        auto clean = sanitize_path(rel);
        if (!clean) return fail(std::move(clean.error()));
        rel = std::move(*clean);

        switch (h.type()) {
            case kTypeRegular: {
                auto data = read_data(h.filesize);
                if (!data) {
                    PbzxError e = std::move(data.error());
                    e.text = common::naming_entry(h.name, std::move(e.text));
                    return fail(std::move(e));
                }
                const std::uint32_t permissions = h.mode & kPermissionBits;
                if (auto w = files.add_bytes(rel, *data, permissions); !w) return std::unexpected(std::move(w.error()));
                if (newc && h.nlink > 1) {
                    LinkKey key{h.devmajor, h.devminor, h.ino};
                    if (h.filesize == 0) {
                        pending_links[key].push_back({rel, permissions});
                    } else if (auto it = pending_links.find(key); it != pending_links.end()) {
                        // The earlier links were counted as files at their turn; now they get the bytes.
                        for (const PendingLink& link : it->second)
                            if (auto w = files.add_bytes(link.rel, *data, link.mode, false); !w)
                                return std::unexpected(std::move(w.error()));
                        pending_links.erase(it);
                    }
                }
                break;
            }
            case kTypeDirectory:
                if (auto d = make_directories(rel); !d) return std::unexpected(std::move(d.error()));
                if (auto r = skip_data(h.filesize); !r) return fail(std::move(r.error()));
                ++stats.dirs;
                break;
            default:
                // Symbolic links are never created (a link inside the destination could aim a later entry
                // outside it); they and other types still get their parent directory, as a listing would
                // suggest.
                if (auto d = make_directories(parent_of(rel)); !d) return std::unexpected(std::move(d.error()));
                if (auto r = skip_data(h.filesize); !r) return fail(std::move(r.error()));
                if (h.type() == kTypeSymlink) ++stats.symlinks_skipped;
                break;
        }
    }
    if (auto r = files.flush(); !r) return std::unexpected(std::move(r.error()));
    stats.files += files.files();
    stats.bytes += files.bytes();
    return stats;
}

}  // namespace pbzx
