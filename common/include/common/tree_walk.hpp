#pragma once
// Depth-first pre-order walk of a directory tree read from a file, for a tree where every directory has
// one parent (APFS's; HFS+ walks its catalog itself, since a directory hard link enters one folder under
// several names). It is iterative and enters every directory id once: a directory met a second time
// ends the walk with the `twice` error, so a hostile tree that lists a directory under itself or under
// two parents can neither loop nor multiply the walk; paths are bounded in length.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace common {

// `list(id)` gives a directory's entries (std::expected<std::vector<Entry>, Error>), `directory_id(entry)`
// the id to descend into (std::optional<std::uint64_t>, none for anything but a directory),
// `too_long(entry)` and `twice(id, path)` the errors for an over-long path and a directory met again.
// Each result is Out{path, entry}, the path "/"-joined from the root down.
template <class Out, class Error, class List, class DirectoryId, class TooLong, class Twice>
std::expected<std::vector<Out>, Error> walk_tree(std::uint64_t root_id, std::size_t max_path_bytes, List&& list,
                                                 DirectoryId&& directory_id, TooLong&& too_long, Twice&& twice) {
    using Entries = typename decltype(list(root_id))::value_type;
    struct Frame {
        Entries entries;
        std::size_t next = 0;
        std::string prefix;
    };
    std::vector<Out> out;
    std::unordered_set<std::uint64_t> entered{root_id};
    auto root = list(root_id);
    if (!root) return std::unexpected(std::move(root.error()));
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(*root), 0, {}});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        const auto& entry = frame.entries[frame.next++];
        std::string path = frame.prefix + "/" + entry.name;
        if (path.size() > max_path_bytes) return std::unexpected(too_long(entry));
        out.push_back(Out{path, entry});
        const auto id = directory_id(entry);
        if (!id) continue;
        if (!entered.insert(*id).second) return std::unexpected(twice(*id, path));
        auto children = list(*id);
        if (!children) return std::unexpected(std::move(children.error()));
        stack.push_back(Frame{std::move(*children), 0, std::move(path)});  // `frame` is not used after this
    }
    return out;
}

}  // namespace common
