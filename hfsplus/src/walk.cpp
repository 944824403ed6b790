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
// One sharing is not damage: some writers (xorriso among them) store a hard link as two file records
// whose forks name the same runs. A fork whose runs and logical size equal those of a fork of the same
// kind met before is that fork under another name; the walk reports the file whose data it shares, so
// that extraction can write the data once. Runs that overlap in any other way stay refused.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "hfsplus/extents.hpp"
#include "hfsplus/volume.hpp"

namespace hfsplus {

namespace {

// Entries walked again below directory hard links: at least this many, and up to this factor of the
// entries walked once.
constexpr std::uint64_t kMinRepeatedEntries = 1u << 16;
constexpr std::uint64_t kRepeatFactor = 64;

// The allocation-block ranges the forks of the files met so far read, each with the fork it belongs to.
class BlockClaims {
public:
    // The file whose data fork the file's equals, recorded when the file was first met; none when the
    // file was not met before (a hard link's iNode file, or a file below a directory hard link, is met
    // under each of its names).
    std::optional<std::uint32_t> met_before(std::uint32_t file_id) const {
        const auto found = files_.find(file_id);
        if (found == files_.end()) return std::nullopt;
        return found->second;
    }
    void met(std::uint32_t file_id, std::uint32_t data_owner) { files_.emplace(file_id, data_owner); }

    // The file whose fork of kind `type` was claimed with exactly these runs, in this order, and this
    // logical size; none for a fork without runs.
    std::optional<std::uint32_t> same_fork(std::uint8_t type, std::uint64_t size,
                                           std::span<const ExtentDescriptor> runs) const {
        std::optional<std::uint32_t> owner;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const auto found = ranges_.find(runs[i].start_block);
            if (found == ranges_.end()) return std::nullopt;
            const Range& r = found->second;
            if (r.end != std::uint64_t{runs[i].start_block} + runs[i].block_count || r.type != type ||
                r.fork_size != size || r.fork_runs != runs.size() || r.index != i || (owner && *owner != r.owner))
                return std::nullopt;
            owner = r.owner;
        }
        return owner;
    }

    // Claims run `index` of the `fork_runs` runs of a fork of `file_id`; the owner of a range it
    // overlaps, if any.
    std::optional<std::uint32_t> claim(const ExtentDescriptor& run, std::uint32_t file_id, std::uint8_t type,
                                       std::uint64_t fork_size, std::size_t index, std::size_t fork_runs) {
        const std::uint64_t start = run.start_block;
        const std::uint64_t end = start + run.block_count;
        auto next = ranges_.lower_bound(start);
        if (next != ranges_.end() && next->first < end) return next->second.owner;
        if (next != ranges_.begin()) {
            auto previous = std::prev(next);
            if (previous->second.end > start) return previous->second.owner;
        }
        ranges_.emplace_hint(next, start, Range{end, fork_size, index, fork_runs, file_id, type});
        return std::nullopt;
    }

private:
    struct Range {
        std::uint64_t end;
        std::uint64_t fork_size;  // the logical size of the fork the run belongs to
        std::size_t index;        // the run's place among the fork's runs
        std::size_t fork_runs;
        std::uint32_t owner;
        std::uint8_t type;
    };
    std::map<std::uint64_t, Range> ranges_;
    std::unordered_map<std::uint32_t, std::uint32_t> files_;  // file met -> the file whose data fork it reads
};

}  // namespace

Result<void> HfsVolume::walk_entries(bool keep_records, const WalkVisitor& visit) const {
    BlockClaims claims;
    // The file whose data fork the file's equals (its own id when it shares none).
    auto claim_forks = [&](const catalog::CatalogFile& file, const std::string& path) -> Result<std::uint32_t> {
        if (auto owner = claims.met_before(file.file_id)) return *owner;
        std::uint32_t data_owner = file.file_id;
        for (const auto& [fork, type] :
             {std::pair{&file.data_fork, extents::kDataFork}, std::pair{&file.resource_fork, extents::kResourceFork}}) {
            auto runs =
                extents::collect_fork_extents(*source_, extents_header_, *fork, file.file_id, type, header_.block_size);
            if (!runs) return std::unexpected(runs.error());
            if (auto same = claims.same_fork(type, fork->logical_size, *runs)) {
                if (type == extents::kDataFork) data_owner = *same;
                continue;
            }
            for (std::size_t i = 0; i < runs->size(); ++i) {
                const ExtentDescriptor& run = (*runs)[i];
                auto owner = claims.claim(run, file.file_id, type, fork->logical_size, i, runs->size());
                if (!owner) continue;
                const std::uint64_t start = run.start_block;
                if (*owner == file.file_id)
                    return std::unexpected(
                        HfsPlusError::corrupted_data(fmt::format("extents of {} read blocks {} to {} twice", path,
                                                                 start, start + run.block_count - 1)));
                return std::unexpected(
                    HfsPlusError::corrupted_data(fmt::format("extents of {} (blocks {} to {}) overlap those of file {}",
                                                             path, start, start + run.block_count - 1, *owner)));
            }
        }
        claims.met(file.file_id, data_owner);
        return data_owner;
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
            return std::unexpected(HfsPlusError::corrupted_data(
                fmt::format("directory hard links repeat the tree past {} entries (at {})", repeated - 1, path)));
        if (entry.file) {
            auto owner = claim_forks(*entry.file, path);
            if (!owner) return std::unexpected(owner.error());
            if (*owner != entry.file->file_id) entry.shares_data_of = *owner;
        }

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
        stack.push_back(Frame{std::move(*children), 0, std::move(path), id,
                              again || inside_again});  // `frame` is not used after this
    }
    return {};
}

}  // namespace hfsplus
