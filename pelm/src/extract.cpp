#include "pelm/extract.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/extract/engine.hpp"
#include "common/relative_path.hpp"
#include "common/safe_extract.hpp"
#include "pelm/heap.hpp"

namespace pelm::extract {

namespace {

namespace ex = common::extract;

XarError traversal(std::string_view relative) {
    return XarError::invalid_path(fmt::format("path traversal detected: {}", relative));
}

// The words of XAR extraction failures: a NUL is worded as the parent-directory component (both
// would put the file somewhere other than where the archive names it); any other refusal below the
// destination is the refusal to follow a symbolic link that an earlier entry or another process put
// there.
struct XarFormat : ex::TextErrors<XarError> {
    using Error = XarError;
    static XarError refused(const common::ExtractError& e) {
        if (e.kind == common::ExtractError::Kind::SymlinkInPath) return XarError::io(e.message());
        return traversal(e.path);
    }
    static Result<std::string> sanitize(std::string_view relative) { return sanitize_path(relative); }
};

ex::EntryKind kind_of(toc::XarFileType type) {
    switch (type) {
        case toc::XarFileType::Directory: return ex::EntryKind::Directory;
        case toc::XarFileType::Symlink: return ex::EntryKind::Symlink;
        case toc::XarFileType::Special: return ex::EntryKind::Special;
        case toc::XarFileType::File: break;
    }
    return ex::EntryKind::File;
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
    auto parts = common::normalize_relative(relative);
    if (!parts) return std::unexpected(traversal(relative));
    if (parts->empty())
        return std::unexpected(XarError::invalid_path(fmt::format("empty path after sanitization: {}", relative)));
    return common::join_components(*parts);
}

Result<ExtractStats> extract_inner(XarArchive& archive, std::string_view base_path, const std::string& dest) {
    const std::string_view base = toc::trim_slashes(base_path);
    ex::Options<XarError> options;
    options.selection = base.empty() ? ex::Selection::everything() : ex::Selection::below(std::string(base));
    options.input_size = archive.input_size();
    const std::vector<toc::XarFile>& files = archive.files();

    struct Selected {
        std::string key;
        const toc::XarFile* entry;
    };
    std::vector<Selected> order;
    for (const toc::XarFile& f : files)
        if (options.selection.matches(f.path))
            order.push_back({tree_sort_key(f.path, f.file_type == toc::XarFileType::Directory), &f});
    std::stable_sort(order.begin(), order.end(), [](const Selected& a, const Selected& b) {
        return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });

    // The names of a hard-linked file that hold its original's data are one file, keyed by the
    // original's index; a name with data of its own is a file apart.
    std::vector<bool> is_original(files.size(), false);
    for (const toc::XarFile& f : files)
        if (f.link_original && *f.link_original < files.size()) is_original[*f.link_original] = true;

    // Entries are read from the heap on the pool (the source reads by position, so tasks share it).
    common::ByteSource& source = archive.source();
    const std::uint64_t heap_start = archive.heap_start();
    ex::Extraction<XarFormat> extraction(dest, std::move(options));
    std::size_t next = 0;
    return extraction.run([&]() -> Result<std::optional<ex::Entry<XarError>>> {
        if (next == order.size()) return std::nullopt;
        const toc::XarFile& f = *order[next++].entry;
        ex::Entry<XarError> entry;
        entry.path = f.path;
        entry.name = f.name;
        entry.kind = kind_of(f.file_type);
        if (entry.kind != ex::EntryKind::File) return entry;
        entry.data.stream = [&source, heap_start, &f](common::Sink& out, common::BudgetSink*) {
            return heap::read_entry(source, heap_start, f, out);
        };
        const std::size_t index = static_cast<std::size_t>(&f - files.data());
        const std::size_t key = f.link_original.value_or(index);
        if ((f.link_original || is_original[index]) && f.data == files[key].data)
            entry.link = ex::Link{ex::LinkKey{0, key}};
        // Entries naming one heap range (xar --coalesce-heap) write its data again.
        if (f.data) {
            entry.stored = ex::StoredRange{f.data->offset, f.data->length};
            entry.size = f.data->size;
        }
        return entry;
    });
}

}  // namespace pelm::extract
