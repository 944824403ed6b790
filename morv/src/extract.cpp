// Extraction of a filesystem subtree to the host.

#include <fmt/format.h>

#include "common/safe_extract.hpp"
#include "common/sink.hpp"
#include "common/text.hpp"
#include "morv/pipeline.hpp"

namespace morv::pipeline {

namespace {

// TN1150: the folder that holds the iNode files of hard-linked files; its name starts with four NULs.
// Its files are reached through their links, so it is filesystem metadata, not something to extract
// (and its name cannot be given to the host).
constexpr char kHfsPrivateDataFolderText[] = "/\0\0\0\0HFS+ Private Data";
constexpr std::string_view kHfsPrivateDataFolder(kHfsPrivateDataFolderText, sizeof kHfsPrivateDataFolderText - 1);

bool inside_hfs_private_folder(std::string_view path) {
    return path.starts_with(kHfsPrivateDataFolder) &&
           (path.size() == kHfsPrivateDataFolder.size() || path[kHfsPrivateDataFolder.size()] == '/');
}

// Walk paths and bases are absolute or relative alike; one leading "/" is dropped.
std::string_view without_leading_slash(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    return path;
}

MorvError extract_error(const common::ExtractError& e) {
    using K = common::ExtractError::Kind;
    switch (e.kind) {
        case K::Traversal: return MorvError::invalid_path(fmt::format("path traversal detected: {}", e.path));
        case K::NulInPath:
            return MorvError::invalid_path(fmt::format("path contains a NUL character: {}", common::quoted(e.path)));
        case K::SymlinkInPath:
        case K::Io: break;
    }
    return MorvError::io(e.message());
}

}  // namespace

std::string strip_base_prefix(std::string_view path, std::string_view base) {
    if (base.empty()) return std::string(path);
    if (path.size() <= base.size()) return {};
    return std::string(path.substr(base.size() + 1));
}

Result<std::string> sanitize_path(std::string_view path) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part == "..") return std::unexpected(MorvError::invalid_path(fmt::format("path traversal detected: {}", path)));
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        pos = end + 1;
    }
    if (out.empty()) return std::unexpected(MorvError::invalid_path(fmt::format("empty path after sanitization: {}", path)));
    return out;
}

Result<common::ExtractStats> FilesystemHandle::extract_path(std::string_view base_path, const std::string& dest) const {
    const bool whole_volume = base_path == "/";
    std::string_view base;
    if (!whole_volume) {
        base = without_leading_slash(base_path);
        while (base.ends_with('/')) base.remove_suffix(1);
    }

    auto walked = walk();
    if (!walked) return std::unexpected(std::move(walked.error()));
    std::vector<const FsWalkEntry*> kept;
    for (const auto& entry : *walked) {
        const std::string_view rel = without_leading_slash(entry.path);
        if (whole_volume || rel == base || (rel.starts_with(base) && rel.size() > base.size() && rel[base.size()] == '/'))
            kept.push_back(&entry);
    }
    if (kept.empty()) return std::unexpected(MorvError::no_entries(std::string(base_path)));

    auto root = common::ExtractRoot::open(dest);
    if (!root) return std::unexpected(extract_error(root.error()));

    common::ExtractStats stats;
    for (const FsWalkEntry* entry : kept) {
        if (entry->path.empty() || entry->path == "/") continue;
        if (inside_hfs_private_folder(entry->path) && fs_type() == FsType::HfsPlus) continue;
        const std::string_view rel = without_leading_slash(entry->path);
        std::string stripped = whole_volume ? std::string(rel) : strip_base_prefix(rel, base);
        if (stripped.empty()) {
            if (entry->kind == FsEntryKind::Directory) ++stats.dirs;
            continue;
        }
        auto target = sanitize_path(stripped);
        if (!target) return std::unexpected(std::move(target.error()));
        switch (entry->kind) {
            case FsEntryKind::Directory:
                if (auto r = root->create_directories(*target); !r) return std::unexpected(extract_error(r.error()));
                ++stats.dirs;
                break;
            case FsEntryKind::Symlink: ++stats.symlinks_skipped; break;
            case FsEntryKind::File: {
                auto fd = root->create_file(*target, 0666);
                if (!fd) return std::unexpected(extract_error(fd.error()));
                common::FdSink sink(fd->get());
                auto written = read_file_to(entry->path, sink);
                if (!written) return std::unexpected(std::move(written.error()));
                if (auto flushed = sink.flush(); !flushed) return std::unexpected(MorvError::io(flushed.error()));
                ++stats.files;
                stats.bytes += *written;
                break;
            }
        }
    }
    return stats;
}

}  // namespace morv::pipeline
