// Extraction of a filesystem subtree to the host.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/extract/engine.hpp"
#include "common/lift.hpp"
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

namespace ex = common::extract;

MorvError path_refused(common::PathRefusal why, std::string_view path) {
    if (why == common::PathRefusal::Traversal)
        return MorvError::invalid_path(fmt::format("path traversal detected: {}", path));
    return MorvError::invalid_path(fmt::format("path contains a NUL character: {}", common::quoted(path)));
}

// The words of filesystem extraction failures.
struct VolumeFormat : ex::TextErrors<MorvError> {
    using Error = MorvError;

    static MorvError refused(const common::ExtractError& e) {
        if (e.kind == common::ExtractError::Kind::SymlinkInPath) return MorvError::io(e.message());
        return path_refused(e.kind == common::ExtractError::Kind::Traversal ? common::PathRefusal::Traversal
                                                                            : common::PathRefusal::NulInPath,
                            e.path);
    }
    // A reader's failure while a file is streamed names that file.
    static MorvError naming(MorvError e, std::string_view path) {
        std::visit(
            [&](auto& inner) {
                using Inner = std::decay_t<decltype(inner)>;
                if constexpr (std::is_same_v<Inner, std::string>) inner = ex::naming_entry(path, std::move(inner));
                else inner.text = ex::naming_entry(path, std::move(inner.text));
            },
            e.inner);
        return e;
    }
    static Result<std::string> sanitize(std::string_view relative) { return sanitize_path(relative); }
};

// The blocks of the container that the files of one extraction read. APFS clones share physical
// extents (the APFS reference, "Clones"): a file whose data lies where an earlier file's did writes that
// data again, and those bytes are charged to the repeat budget. Pool threads claim concurrently.
class SharedExtents {
public:
    // Claims the stored blocks of a file's first `size` bytes, as the extent reader takes them (extents
    // past the end are preallocated, physical block 0 is a hole); returns how many of those bytes lie in
    // blocks claimed before, by this file or an earlier one.
    std::uint64_t claim(std::span<const apfs::catalog::FileExtent> extents, std::uint64_t size,
                        std::uint32_t block_size) {
        std::uint64_t again = 0;
        std::lock_guard lock(mutex_);
        for (const auto& extent : extents) {
            const std::uint64_t start = extent.logical_offset;
            const std::uint64_t length = extent.value.length();
            const std::uint64_t phys = extent.value.phys_block;
            if (length == 0 || start >= size || phys == 0 || block_size == 0) continue;
            const std::uint64_t take = std::min(length, size - start);
            // Whole blocks, so that the ranges of files laid out one after another merge. Ranges outside
            // the container are refused by the reader before anything is written.
            const std::uint64_t blocks = take / block_size + (take % block_size != 0);
            if (phys > UINT64_MAX - blocks) continue;
            const std::uint64_t held = claim_range(phys, phys + blocks);
            again += held >= blocks ? take : held * block_size;
        }
        return again;
    }

private:
    // Disjoint block ranges [start, end), merged where they meet; returns the blocks of [start, end)
    // already held.
    std::uint64_t claim_range(std::uint64_t start, std::uint64_t end) {
        auto it = ranges_.upper_bound(start);
        if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
        std::uint64_t held = 0;
        std::uint64_t merged_start = start;
        std::uint64_t merged_end = end;
        while (it != ranges_.end() && it->first <= end) {
            const std::uint64_t from = std::max(it->first, start);
            const std::uint64_t to = std::min(it->second, end);
            if (to > from) held += to - from;
            merged_start = std::min(merged_start, it->first);
            merged_end = std::max(merged_end, it->second);
            it = ranges_.erase(it);
        }
        ranges_.emplace(merged_start, merged_end);
        return held;
    }

    std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> ranges_;
};

template <class Walked>
bool left_out(const Walked& entry, FsType fs) {
    return entry.path.empty() || entry.path == "/" || (fs == FsType::HfsPlus && inside_hfs_private_folder(entry.path));
}

// Hands the walk entries to the extraction. `read(entry, sink, repeats)` streams a file entry's bytes
// from the record the walk found (`repeats` as entries.hpp has it). `file_key(entry)` names the file
// on the volume: names with one key are one file, extracted as hard links to the first name written.
template <class Walked, class Key, class Read>
Result<common::ExtractStats> extract_walked(const std::vector<Walked>& walked, FsType fs, std::uint32_t block_size,
                                            std::uint64_t input_size, std::string_view base_path,
                                            const std::string& dest, Key&& file_key, Read&& read) {
    ex::Options<MorvError> options;
    if (base_path == "/") {
        options.selection = ex::Selection::everything();
    } else {
        std::string_view base = without_leading_slash(base_path);
        while (base.ends_with('/')) base.remove_suffix(1);
        options.selection = ex::Selection::below(std::string(base));
    }
    options.input_size = input_size;
    // Zero blocks of the volume become holes; on a host block smaller than a page they would save nothing.
    options.hole_block = std::max<std::size_t>(block_size, kMinHoleBlock);
    options.nothing_matched = [base_path] { return MorvError::no_entries(std::string(base_path)); };
    // A volume holds one entry at a path: two that extract to one place are a damaged catalog.
    options.repeated_path = [fs](std::string_view relative, std::string_view label) {
        std::string text = fmt::format("{}: extracts to {}, as an earlier entry does", label, relative);
        if (fs == FsType::HfsPlus) return MorvError(hfsplus::HfsPlusError::corrupted_data(std::move(text)));
        return MorvError(apfs::ApfsError::corrupted_data(std::move(text)));
    };

    const auto is_file = [fs](const Walked& entry) {
        return !left_out(entry, fs) && static_cast<FsEntryKind>(entry.entry.kind) == FsEntryKind::File &&
               !is_special_file(entry);
    };
    // How many names each file has on the volume: only a file with several is given a link key.
    std::unordered_map<std::uint64_t, std::uint32_t> names;
    for (const Walked& entry : walked)
        if (is_file(entry))
            if (const std::optional<std::uint64_t> key = file_key(entry)) ++names[*key];

    // The walk entries (and the volume behind `read`) outlive the extraction's files on the pool.
    ex::Extraction<VolumeFormat> extraction(dest, std::move(options));
    auto next = walked.begin();
    return extraction.run([&]() -> Result<std::optional<ex::Entry<MorvError>>> {
        while (next != walked.end() && left_out(*next, fs)) ++next;
        if (next == walked.end()) return std::nullopt;
        const Walked& w = *next++;
        ex::Entry<MorvError> entry;
        entry.path = without_leading_slash(w.path);
        entry.label = w.path;
        switch (static_cast<FsEntryKind>(w.entry.kind)) {
            case FsEntryKind::Directory: entry.kind = ex::EntryKind::Directory; return entry;
            case FsEntryKind::Symlink: entry.kind = ex::EntryKind::Symlink; return entry;
            case FsEntryKind::File: break;
        }
        if (!is_file(w)) {
            entry.kind = ex::EntryKind::Special;
            return entry;
        }
        entry.data.stream = [&read, &w](common::Sink& out, common::BudgetSink* repeats) {
            return read(w, out, repeats);
        };
        if (const std::optional<std::uint64_t> key = file_key(w))
            if (const auto counted = names.find(*key); counted != names.end() && counted->second > 1)
                entry.link = ex::Link{ex::LinkKey{0, *key}};
        return entry;
    });
}

}  // namespace

Result<std::string> sanitize_path(std::string_view path) {
    auto parts = common::normalize_relative(path);
    if (!parts) return std::unexpected(path_refused(parts.error(), path));
    if (parts->empty())
        return std::unexpected(MorvError::invalid_path(fmt::format("empty path after sanitization: {}", path)));
    return common::join_components(*parts);
}

Result<common::ExtractStats> FilesystemHandle::extract_path(std::string_view base_path, const std::string& dest) const {
    if (const auto* hfs = std::get_if<hfsplus::HfsVolume>(&volume_)) {
        auto walked = hfs->walk_records();
        if (!walked) return std::unexpected(MorvError(std::move(walked.error())));
        // A hard link's record is its iNode file's, and a file below a directory hard link is walked once
        // per link path with its own record: the file id names the file either way (TN1150 "Hard Links").
        // A file record whose data fork is another's (a hard link some writers store as a second record)
        // is that file. HFS+ shares no other blocks between files (the walk refuses extents that
        // overlap), so only copies in place of refused links repeat data.
        return extract_walked(
            *walked, FsType::HfsPlus, hfs->header().block_size, input_size_, base_path, dest,
            [](const hfsplus::WalkRecord& r) -> std::optional<std::uint64_t> {
                if (!r.entry.file) return std::nullopt;
                return r.entry.shares_data_of.value_or(r.entry.file->file_id);
            },
            [&](const hfsplus::WalkRecord& r, common::Sink& sink, common::BudgetSink*) -> Result<std::uint64_t> {
                if (!r.entry.file)
                    return std::unexpected(MorvError(hfsplus::HfsPlusError::corrupted_data("no file record")));
                return common::lift<MorvError>(hfs->read_record_to(*r.entry.file, r.path, sink));
            });
    }
    const auto& apfs = std::get<apfs::ApfsVolume>(volume_);
    auto walked = apfs.walk();
    if (!walked) return std::unexpected(MorvError(std::move(walked.error())));
    SharedExtents shared;
    // Directory records naming one inode are its hard links; clones are inodes of their own whose
    // extents are shared, read from the inode's content as it is streamed.
    return extract_walked(
        *walked, FsType::Apfs, apfs.block_size(), input_size_, base_path, dest,
        [](const apfs::WalkEntry& w) -> std::optional<std::uint64_t> { return w.entry.file_id; },
        [&](const apfs::WalkEntry& w, common::Sink& sink, common::BudgetSink* repeats) -> Result<std::uint64_t> {
            auto content = apfs.open_inode(w.entry.file_id, w.path);
            if (!content) return std::unexpected(MorvError(std::move(content.error())));
            if (repeats) {
                const std::uint64_t again = shared.claim(content->extents, content->size, apfs.block_size());
                if (again > 0 && !repeats->charge(again)) return std::unexpected(MorvError::io(repeats->refusal()));
            }
            return common::lift<MorvError>(apfs.stream(*content, w.path, sink));
        });
}

}  // namespace morv::pipeline
