// Extraction of a filesystem subtree to the host.

#include <fmt/format.h>

#include <algorithm>

#include "common/parallel_extract.hpp"
#include "common/relative_path.hpp"
#include "common/safe_extract.hpp"
#include "common/sink.hpp"
#include "common/text.hpp"
#include "morv/pipeline.hpp"

namespace morv::pipeline {

namespace {

// TN1150 "Hard Links": the folders that hold the iNode files of hard-linked files and the targets of
// directory hard links. macOS hides both; their content is reached through the links, so they are
// filesystem metadata, not something to extract (and the first name cannot be given to the host).
constexpr char kHfsPrivateDataFolderText[] = "/\0\0\0\0HFS+ Private Data";
constexpr std::string_view kHfsPrivateFolders[] = {
    std::string_view(kHfsPrivateDataFolderText, sizeof kHfsPrivateDataFolderText - 1),
    "/.HFS+ Private Directory Data\r",
};

constexpr std::size_t kMinHoleBlock = 4096;

bool inside_hfs_private_folder(std::string_view path) {
    for (std::string_view folder : kHfsPrivateFolders)
        if (path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/')) return true;
    return false;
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

// A reader's failure while a file is streamed names that file.
MorvError naming_entry(MorvError e, std::string_view path) {
    std::visit(
        [&](auto& inner) {
            using Inner = std::decay_t<decltype(inner)>;
            if constexpr (std::is_same_v<Inner, std::string>) inner = common::naming_entry(path, std::move(inner));
            else inner.text = common::naming_entry(path, std::move(inner.text));
        },
        e.inner);
    return e;
}

template <class T, class E>
Result<T> lift(std::expected<T, E>&& r) {
    if (!r) return std::unexpected(MorvError(std::move(r.error())));
    return std::move(*r);
}

// Writes the walk entries under the base below `dest`. `read(entry, sink)` streams a file entry's bytes
// from the record the walk found.
template <class Walked, class Read>
Result<common::ExtractStats> extract_walked(const std::vector<Walked>& walked, FsType fs, std::uint32_t block_size,
                                            std::string_view base_path, const std::string& dest, Read&& read) {
    // Zero blocks of the volume become holes; on a host block smaller than a page they would save nothing.
    const std::size_t hole_block = std::max<std::size_t>(block_size, kMinHoleBlock);
    const bool whole_volume = base_path == "/";
    std::string_view base;
    if (!whole_volume) {
        base = without_leading_slash(base_path);
        while (base.ends_with('/')) base.remove_suffix(1);
    }

    std::vector<const Walked*> kept;
    for (const auto& entry : walked) {
        const std::string_view rel = without_leading_slash(entry.path);
        if (whole_volume || rel == base || (rel.starts_with(base) && rel.size() > base.size() && rel[base.size()] == '/'))
            kept.push_back(&entry);
    }
    if (kept.empty()) return std::unexpected(MorvError::no_entries(std::string(base_path)));

    auto root = common::ExtractRoot::open(dest);
    if (!root) return std::unexpected(extract_error(root.error()));

    // Directories are made here, in walk order; files are read and written on the pool, a batch at a
    // time. The walk entries (and the volume behind `read`) outlive every batch.
    common::FileBatch<MorvError> files(*root, extract_error);
    common::ExtractStats stats;
    for (const Walked* entry : kept) {
        if (entry->path.empty() || entry->path == "/") continue;
        if (fs == FsType::HfsPlus && inside_hfs_private_folder(entry->path)) continue;
        const std::string_view rel = without_leading_slash(entry->path);
        std::string stripped = whole_volume ? std::string(rel) : common::strip_base_prefix(rel, base);
        const auto kind = static_cast<FsEntryKind>(entry->entry.kind);
        // A base naming a file extracts that file into dest under its own name.
        if (stripped.empty() && kind == FsEntryKind::File) {
            const std::size_t slash = rel.rfind('/');
            stripped = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
        }
        if (stripped.empty()) {
            if (kind == FsEntryKind::Directory) ++stats.dirs;
            continue;
        }
        auto target = sanitize_path(stripped);
        if (!target) return std::unexpected(files.first_error(std::move(target.error())));
        switch (kind) {
            case FsEntryKind::Directory: {
                if (auto r = files.create_directories(*target); !r) return std::unexpected(std::move(r.error()));
                ++stats.dirs;
                break;
            }
            case FsEntryKind::Symlink: ++stats.symlinks_skipped; break;
            case FsEntryKind::File: {
                if (is_special_file(*entry)) break;  // FIFOs, devices, sockets: no file to write, as for cpio and XAR
                const std::string& shown = *target;
                auto stream = [entry, &read, shown, hole_block](int fd) -> Result<std::uint64_t> {
                    common::FdSink file_sink(fd);
                    common::SparseSink sink(file_sink, hole_block);
                    auto written = read(*entry, sink);
                    if (!written) return std::unexpected(naming_entry(std::move(written.error()), entry->path));
                    if (auto flushed = sink.flush(); !flushed)
                        return std::unexpected(MorvError::io(common::naming_entry(shown, std::move(flushed.error().message))));
                    return *written;
                };
                if (auto r = files.add_stream(*target, std::move(stream)); !r)
                    return std::unexpected(std::move(r.error()));
                break;
            }
        }
    }
    if (auto r = files.flush(); !r) return std::unexpected(std::move(r.error()));
    stats.files += files.files();
    stats.bytes += files.bytes();
    return stats;
}

}  // namespace

Result<std::string> sanitize_path(std::string_view path) {
    auto parts = common::normalize_relative(path);
    if (!parts) {
        if (parts.error() == common::PathRefusal::Traversal)
            return std::unexpected(MorvError::invalid_path(fmt::format("path traversal detected: {}", path)));
        return std::unexpected(
            MorvError::invalid_path(fmt::format("path contains a NUL character: {}", common::quoted(path))));
    }
    if (parts->empty()) return std::unexpected(MorvError::invalid_path(fmt::format("empty path after sanitization: {}", path)));
    return common::join_components(*parts);
}

Result<common::ExtractStats> FilesystemHandle::extract_path(std::string_view base_path, const std::string& dest) const {
    if (const auto* hfs = std::get_if<hfsplus::HfsVolume>(&volume_)) {
        auto walked = hfs->walk_records();
        if (!walked) return std::unexpected(MorvError(std::move(walked.error())));
        return extract_walked(*walked, FsType::HfsPlus, hfs->header().block_size, base_path, dest,
                              [&](const hfsplus::WalkRecord& r, common::Sink& sink) -> Result<std::uint64_t> {
                                  if (!r.entry.file)
                                      return std::unexpected(MorvError(hfsplus::HfsPlusError::corrupted_data("no file record")));
                                  return lift(hfs->read_record_to(*r.entry.file, r.path, sink));
                              });
    }
    const auto& apfs = std::get<apfs::ApfsVolume>(volume_);
    auto walked = apfs.walk();
    if (!walked) return std::unexpected(MorvError(std::move(walked.error())));
    return extract_walked(*walked, FsType::Apfs, apfs.block_size(), base_path, dest,
                          [&](const apfs::WalkEntry& w, common::Sink& sink) -> Result<std::uint64_t> {
                              return lift(apfs.read_inode_to(w.entry.file_id, w.path, sink));
                          });
}

}  // namespace morv::pipeline
