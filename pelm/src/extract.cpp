#include "pelm/extract.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/parallel_extract.hpp"
#include "common/relative_path.hpp"
#include "common/repeat_budget.hpp"
#include "common/safe_extract.hpp"
#include "common/sink.hpp"
#include "pelm/heap.hpp"

namespace pelm::extract {

namespace {

XarError traversal(std::string_view relative) {
    return XarError::invalid_path(fmt::format("path traversal detected: {}", relative));
}

// Every failure below the destination is the system's (or the refusal to follow a symbolic link that
// an earlier entry or another process put there).
XarError from_extract_error(const common::ExtractError& e) {
    using Kind = common::ExtractError::Kind;
    switch (e.kind) {
        case Kind::Traversal:
        case Kind::NulInPath: return traversal(e.path);
        case Kind::Io:
        case Kind::SymlinkInPath: return XarError::io(e.message());
    }
    return XarError::io(e.message());
}

template <class T>
Result<T> lift(common::ExtractResult<T> r) {
    if (!r) return std::unexpected(from_extract_error(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// Zero pieces of an entry become holes in blocks of this size.
constexpr std::size_t kHoleBlock = 4096;

bool selected(std::string_view path, std::string_view base) {
    if (base.empty()) return true;
    return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

}  // namespace

std::string tree_sort_key(std::string_view path, bool is_directory) {
    std::string key;
    key.reserve(path.size() * 2 + 1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        key.push_back(last && !is_directory ? '\x01' : '\x00');
        key.append(path.substr(start, last ? std::string_view::npos : slash - start));
        if (last) break;
        key.push_back('/');
        start = slash + 1;
    }
    return key;
}

Result<std::string> sanitize_path(std::string_view relative) {
    // A NUL is worded as the parent-directory component: both would put the file somewhere other than
    // where the archive names it.
    auto parts = common::normalize_relative(relative);
    if (!parts) return std::unexpected(traversal(relative));
    if (parts->empty()) return std::unexpected(XarError::invalid_path(fmt::format("empty path after sanitization: {}", relative)));
    return common::join_components(*parts);
}

Result<ExtractStats> extract_inner(XarArchive& archive, std::string_view base_path, const std::string& dest) {
    const std::string_view base = toc::trim_slashes(base_path);
    const std::vector<toc::XarFile>& files = archive.files();

    struct Selected {
        std::string key;
        const toc::XarFile* entry;
    };
    std::vector<Selected> order;
    for (const toc::XarFile& f : files)
        if (selected(f.path, base)) order.push_back({tree_sort_key(f.path, f.file_type == toc::XarFileType::Directory), &f});
    std::stable_sort(order.begin(), order.end(), [](const Selected& a, const Selected& b) {
        return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
                                            [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });

    auto root = lift(common::ExtractRoot::open(dest));
    if (!root) return std::unexpected(std::move(root.error()));

    // Directories are made here, in sorted order; entries are read from the heap and written on the pool,
    // a batch at a time (the source reads by position, so tasks share it).
    common::FileBatch<XarError> batch(*root, from_extract_error);
    common::ByteSource& source = archive.source();
    const std::uint64_t heap_start = archive.heap_start();
    common::RepeatBudget budget(source.size());
    // The first name written of each hard-linked file (keyed by the original's index), which its other
    // names link to; and the heap ranges already written, whose further entries are charged to the budget.
    std::unordered_map<std::size_t, common::FileBatch<XarError>::EntryId> linked_files;
    std::set<std::pair<std::uint64_t, std::uint64_t>> written_ranges;
    std::vector<bool> is_original(files.size(), false);
    for (const toc::XarFile& f : files)
        if (f.link_original && *f.link_original < files.size()) is_original[*f.link_original] = true;

    // Writes the entry's data, zero pieces as holes, through the budget when `charged` (a copy made where
    // a hard link is refused).
    const auto stream_of = [&source, heap_start, &budget](const toc::XarFile& entry, std::string shown, bool charged) {
        return [&source, heap_start, &budget, &entry, shown = std::move(shown), charged](int fd) -> Result<std::uint64_t> {
            common::FdSink file_sink(fd);
            common::SparseSink sparse(file_sink, kHoleBlock);
            common::BudgetSink budgeted(sparse, budget, shown);
            common::Sink& sink = charged ? static_cast<common::Sink&>(budgeted) : sparse;
            auto written = heap::read_entry(source, heap_start, entry, sink);
            if (!written) {
                if (budgeted.exceeded()) return std::unexpected(XarError::io(budgeted.refusal().message));
                XarError e = std::move(written.error());
                e.text = common::naming_entry(entry.path, std::move(e.text));
                return std::unexpected(std::move(e));
            }
            if (auto f = sink.flush(); !f)
                return std::unexpected(XarError::io(common::naming_entry(shown, std::move(f.error().message))));
            return *written;
        };
    };

    ExtractStats stats;
    for (const Selected& s : order) {
        const toc::XarFile& entry = *s.entry;
        std::string relative = base.empty() ? entry.path : common::strip_base_prefix(entry.path, base);
        // A base naming a file extracts that file into dest under its own name.
        if (relative.empty() && entry.file_type == toc::XarFileType::File) relative = entry.name;
        if (relative.empty()) {
            // The base itself: the destination stands for it.
            if (entry.file_type == toc::XarFileType::Directory) ++stats.dirs;
            continue;
        }
        auto clean = sanitize_path(relative);
        if (!clean) return std::unexpected(batch.first_error(std::move(clean.error())));

        switch (entry.file_type) {
            case toc::XarFileType::Directory:
                if (auto d = batch.create_directories(*clean); !d) return std::unexpected(std::move(d.error()));
                ++stats.dirs;
                break;
            case toc::XarFileType::Symlink:
                // Never created: a link inside the destination could send a later entry outside it.
                ++stats.symlinks_skipped;
                break;
            case toc::XarFileType::Special:
                // FIFOs, devices and sockets hold no data; an empty regular file in their place would
                // claim content the archive never had.
                break;
            case toc::XarFileType::File: {
                const std::size_t index = static_cast<std::size_t>(&entry - files.data());
                const std::size_t key = entry.link_original.value_or(index);
                // A name of a hard-linked file that holds the original's data; one with data of its own is
                // written as a file apart.
                const bool shares_file = (entry.link_original || is_original[index]) && entry.data == files[key].data;
                if (shares_file) {
                    if (const auto first = linked_files.find(key); first != linked_files.end()) {
                        if (auto r = batch.add_link(*clean, first->second, stream_of(entry, *clean, true), std::nullopt); !r)
                            return std::unexpected(std::move(r.error()));
                        break;
                    }
                }
                // A range written before is charged here, whole and in entry order, so the entry that
                // passes the budget is the same whatever the pool's timing.
                if (entry.data && entry.data->length > 0 &&
                    !written_ranges.emplace(entry.data->offset, entry.data->length).second &&
                    !budget.spend(entry.data->size))
                    return std::unexpected(batch.first_error(XarError::io(budget.refusal(*clean).message)));
                auto r = batch.add_stream(*clean, stream_of(entry, *clean, false), std::nullopt, shares_file);
                if (!r) return std::unexpected(std::move(r.error()));
                if (shares_file) linked_files.try_emplace(key, *r);
                break;
            }
        }
    }
    if (auto r = batch.flush(); !r) return std::unexpected(std::move(r.error()));
    stats.files += batch.files();
    stats.bytes += batch.bytes();
    return stats;
}

}  // namespace pelm::extract
