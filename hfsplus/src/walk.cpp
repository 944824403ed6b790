// The whole-tree walk of an HFS+ volume: depth first in pre-order, iterative, bounded in path length.
//
// A folder is entered once, so that a hostile catalog listing a folder under itself or under two parents
// can neither loop nor multiply the walk. Directory hard links are the exception the format makes: one
// directory under several names (Time Machine links every unchanged folder of a backup to the one of
// the backup before), so a directory reached through a link, and everything below it, may be entered
// again. A link that leads into one of its own ancestors is a loop; the entries walked again are
// bounded, so that a few links that each double the tree below them cannot make a small image walk
// into billions of entries.
//
// HFS+ gives every allocation block to one fork at most (TN1150 "Allocation File"), so the blocks each
// file's forks read are claimed as the walk meets the file: a fork that reads blocks of another file's
// fork, or its own twice, is damage (or a file built to be written many times over), refused before
// anything is read. The iNode file of file hard links is met under each of its names and claimed once.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "hfsplus/extents.hpp"
#include "hfsplus/volume.hpp"

namespace hfsplus {

namespace {

// Entries walked again below directory hard links: at least this many, and up to this factor of the
// entries walked once.
constexpr std::uint64_t kMinRepeatedEntries = 1u << 16;
constexpr std::uint64_t kRepeatFactor = 64;

// The allocation-block ranges the forks of the files met so far read, each with the file it belongs to.
class BlockClaims {
public:
    // False when the file was claimed before (a hard link's iNode file met again).
    bool first_time(std::uint32_t file_id) { return files_.insert(file_id).second; }

    // Claims [start, end) for `file_id`; the owner of a range it overlaps, if any.
    std::optional<std::uint32_t> claim(std::uint64_t start, std::uint64_t end, std::uint32_t file_id) {
        auto next = ranges_.lower_bound(start);
        if (next != ranges_.end() && next->first < end) return next->second.owner;
        if (next != ranges_.begin()) {
            auto previous = std::prev(next);
            if (previous->second.end > start) return previous->second.owner;
        }
        ranges_.emplace_hint(next, start, Range{end, file_id});
        return std::nullopt;
    }

private:
    struct Range {
        std::uint64_t end;
        std::uint32_t owner;
    };
    std::map<std::uint64_t, Range> ranges_;
    std::unordered_set<std::uint32_t> files_;
};

}  // namespace

Result<void> HfsVolume::walk_entries(bool keep_records, const WalkVisitor& visit) const {
    BlockClaims claims;
    auto claim_forks = [&](const catalog::CatalogFile& file, const std::string& path) -> Result<void> {
        if (!claims.first_time(file.file_id)) return {};
        for (const auto& [fork, type] : {std::pair{&file.data_fork, extents::kDataFork},
                                         std::pair{&file.resource_fork, extents::kResourceFork}}) {
            auto runs = extents::collect_fork_extents(*source_, extents_header_, *fork, file.file_id, type,
                                                      header_.block_size);
            if (!runs) return std::unexpected(runs.error());
            for (const auto& run : *runs) {
                const std::uint64_t start = run.start_block;
                auto owner = claims.claim(start, start + run.block_count, file.file_id);
                if (!owner) continue;
                if (*owner == file.file_id)
                    return std::unexpected(HfsPlusError::corrupted_data(
                        fmt::format("extents of {} read blocks {} to {} twice", path, start, start + run.block_count - 1)));
                return std::unexpected(HfsPlusError::corrupted_data(
                    fmt::format("extents of {} (blocks {} to {}) overlap those of file {}", path, start,
                                start + run.block_count - 1, *owner)));
            }
        }
        return {};
    };

    struct Frame {
        std::vector<RecordEntry> entries;
        std::size_t next = 0;
        std::string prefix;
        std::uint32_t id = 0;
        bool again = false;  // entered before: a directory reached again through a directory hard link
    };
    std::uint64_t walked = 0;  // entries handed to `visit`
    std::unordered_set<std::uint32_t> entered{catalog::kRootFolderId};
    std::unordered_set<std::uint32_t> link_targets;
    std::unordered_set<std::uint32_t> on_path{catalog::kRootFolderId};  // the folders of the stack
    std::uint64_t repeated = 0;

    // One walk lists folder after folder: the index nodes and the last leaf stay for the whole walk.
    btree::NodeCache nodes;
    auto root = list_folder_entries(catalog::kRootFolderId, true, &nodes);
    if (!root) return std::unexpected(root.error());
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(*root), 0, {}, catalog::kRootFolderId, false});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            on_path.erase(frame.id);
            stack.pop_back();
            continue;
        }
        RecordEntry& entry = frame.entries[frame.next++];
        // The name would vanish from the path: the entry would stand for its folder.
        if (entry.name.empty())
            return std::unexpected(HfsPlusError::corrupted_data(
                fmt::format("entry {} of folder {} has an empty name", entry.id, frame.id)));
        std::string path = frame.prefix + "/" + entry.name;
        if (path.size() > kMaxWalkPathBytes)
            return std::unexpected(HfsPlusError::corrupted_data(
                fmt::format("path longer than {} bytes below folder {}", kMaxWalkPathBytes, entry.id)));
        // `walked` counts every entry before this one; those not walked again were walked once.
        if (frame.again) ++repeated;
        if (frame.again && repeated > std::max(kMinRepeatedEntries, kRepeatFactor * (walked + 1 - repeated)))
            return std::unexpected(HfsPlusError::corrupted_data(fmt::format(
                "directory hard links repeat the tree past {} entries (at {})", repeated - 1, path)));
        if (entry.file)
            if (auto r = claim_forks(*entry.file, path); !r) return std::unexpected(r.error());

        const bool is_folder = entry.kind == EntryKind::Directory;
        const std::uint32_t id = entry.id;
        const bool via_link = entry.directory_link;
        const bool inside_again = frame.again;
        if (!keep_records) entry.file.reset();
        ++walked;
        // A folder's path is its children's prefix: the visitor gets a copy of it.
        visit(is_folder ? std::string(path) : std::move(path), std::move(entry));
        if (!is_folder) continue;

        if (on_path.contains(id)) {
            if (via_link)
                return std::unexpected(HfsPlusError::corrupted_data(
                    fmt::format("directory hard link {} leads back to its ancestor folder {}", path, id)));
            return std::unexpected(
                HfsPlusError::corrupted_data(fmt::format("folder {} appears twice in the tree (at {})", id, path)));
        }
        const bool again = !entered.insert(id).second;
        if (via_link) link_targets.insert(id);
        if (again && !via_link && !inside_again && !link_targets.contains(id))
            return std::unexpected(
                HfsPlusError::corrupted_data(fmt::format("folder {} appears twice in the tree (at {})", id, path)));
        auto children = list_folder_entries(id, true, &nodes);
        if (!children) return std::unexpected(children.error());
        on_path.insert(id);
        stack.push_back(Frame{std::move(*children), 0, std::move(path), id, again || inside_again});  // `frame` is not used after this
    }
    return {};
}

}  // namespace hfsplus
