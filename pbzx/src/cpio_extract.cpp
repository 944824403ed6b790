// CpioReader::extract_path: writing the entries under a base path into a destination directory.

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/parallel_extract.hpp"
#include "common/relative_path.hpp"
#include "common/repeat_budget.hpp"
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

std::string_view leaf_of(std::string_view rel) {
    std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// The names of one hard-linked file share (dev, ino) and have nlink > 1. newc stores the data only with
// the last name, the earlier ones come with size 0: they are written empty at their turn and made links
// to the file once its data is written. odc stores the data with every name: the names after the first
// become links to it when their data is the same.
using LinkKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // devmajor, devminor, ino
struct EmptyName {
    std::string rel;
    std::uint32_t mode;
};
struct LinkGroup {
    std::optional<common::FileBatch<PbzxError>::EntryId> file;  // the first name written with data
    std::span<const std::uint8_t> data;
    std::vector<EmptyName> empty;  // names written empty before the data came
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
    std::map<LinkKey, LinkGroup> links;
    common::RepeatBudget budget(data_.size());
    const std::string base_dir = base + "/";

    // Directories are made here, in archive order; file data (which stays in the archive's memory) is
    // written on the pool, a batch at a time. Every failure goes through `fail`, so that a file before
    // it that failed on the pool is the one reported.
    common::FileBatch<PbzxError> files(*root, from_extract_error);
    const auto fail = [&](PbzxError e) { return std::unexpected(files.first_error(std::move(e))); };
    // Where the host refuses a hard link, the name gets a copy of its own, within the budget.
    const auto copy_of = [&budget](std::span<const std::uint8_t> data, std::string shown) {
        return [data, shown = std::move(shown), &budget](int fd) -> Result<std::uint64_t> {
            if (!budget.spend(data.size())) return std::unexpected(PbzxError::io(budget.refusal(shown).message));
            if (auto w = common::write_all(fd, data); !w)
                return std::unexpected(PbzxError::io(common::naming_entry(shown, std::move(w.error().message))));
            return data.size();
        };
    };

    while (data_.size() - position_ >= kMagicSize) {
        auto next = read_header();
        if (!next) return fail(std::move(next.error()));
        if (!*next || (*next)->is_trailer()) break;
        const CpioHeader& h = **next;

        const std::string n = normalize_cpio_path(h.name);
        const bool matches = base.empty() ? !n.empty() : (n == base || n.starts_with(base_dir));
        std::string rel = matches ? common::strip_base_prefix(n, base) : std::string();
        // A base naming a regular file extracts that file into dest under its own name.
        if (matches && rel.empty() && h.type() == kTypeRegular) rel = leaf_of(n);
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
                if (h.nlink <= 1) {
                    if (auto w = files.add_bytes(rel, *data, permissions); !w) return std::unexpected(std::move(w.error()));
                    break;
                }
                LinkGroup& group = links[LinkKey{h.devmajor, h.devminor, h.ino}];
                const bool same = group.file && (data->empty() || std::ranges::equal(*data, group.data));
                if (same) {
                    // A later name of a file already written.
                    if (auto w = files.add_link(rel, *group.file, copy_of(group.data, rel), permissions); !w)
                        return std::unexpected(std::move(w.error()));
                } else if (data->empty()) {
                    if (auto w = files.add_bytes(rel, *data, permissions); !w) return std::unexpected(std::move(w.error()));
                    group.empty.push_back({rel, permissions});
                } else {
                    auto w = files.add_bytes(rel, *data, permissions, !group.file);
                    if (!w) return std::unexpected(std::move(w.error()));
                    if (!group.file) {
                        group.file = *w;
                        group.data = *data;
                        // The names written empty before were counted at their turn.
                        for (const EmptyName& name : group.empty)
                            if (auto l = files.add_link(name.rel, *w, copy_of(*data, name.rel), name.mode, false); !l)
                                return std::unexpected(std::move(l.error()));
                        group.empty.clear();
                    }
                }
                break;
            }
            case kTypeDirectory:
                if (auto d = files.create_directories(rel); !d) return std::unexpected(std::move(d.error()));
                if (auto r = skip_data(h.filesize); !r) return fail(std::move(r.error()));
                ++stats.dirs;
                break;
            default:
                // Symbolic links are never created (a link inside the destination could aim a later entry
                // outside it); they and other types still get their parent directory, as a listing would
                // suggest.
                if (auto d = files.create_directories(parent_of(rel)); !d) return std::unexpected(std::move(d.error()));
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
