#pragma once
// What a reader says about each entry it hands to an extraction (engine.hpp): where it goes, what it
// is, where its data comes from and which other names of the same file it has.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/extract/repeat_budget.hpp"
#include "common/sink.hpp"

namespace common::extract {

enum class EntryKind {
    File,
    Directory,
    Symlink,  // counted, never created: a link inside the destination could aim a later entry outside it
    Special,  // FIFOs, devices, sockets: no data, and an empty file in their place would claim some
};

// Names with one key are names of one file. Each reader makes its keys in its own terms (a cpio
// device and inode, a XAR original's index, a volume's file id); only equality counts.
struct LinkKey {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const LinkKey&, const LinkKey&) = default;
};

struct Link {
    LinkKey key;
    // How many names the file has in the whole input, where the format records it (cpio's nlink); 0
    // when it does not. A group whose data never comes is placed once this many names were met.
    std::uint32_t names = 0;
    // This name carries no data of its own: another name of the file brings it (newc stores a file's
    // data with its last name only, the earlier names come with size 0).
    bool data_elsewhere = false;
};

// Where an entry's data lies in the input: entries naming the same stored bytes write them again.
struct StoredRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend auto operator<=>(const StoredRange&, const StoredRange&) = default;
};

// Writes an entry's data into `out` and returns the bytes produced. `repeats` charges bytes the reader
// knows to repeat data written before (APFS clones share extents); it is null where every byte is
// charged already (a copy in place of a refused hard link). Called on the pool, several at once.
template <class E>
using Stream = std::function<std::expected<std::uint64_t, E>(Sink& out, BudgetSink* repeats)>;

// An entry's data: bytes held in memory for the whole extraction (an archive in memory), or a stream;
// neither is an empty file.
template <class E>
struct Data {
    std::span<const std::uint8_t> bytes;
    Stream<E> stream;
};

template <class E>
struct Entry {
    // The path as the selection sees it (engine.hpp): the reader's own path, without what the reader
    // leaves out of every path (a cpio "./", a volume's leading "/").
    std::string_view path;
    // Its own name, for a base that names this file; empty: the last component of `path`.
    std::string_view name;
    // How failures of its reader name it; empty: `path`.
    std::string_view label;
    EntryKind kind = EntryKind::File;
    Data<E> data;                              // a file's
    std::optional<std::uint32_t> permissions;  // applied to a file after its data; none: 0o666 less umask
    std::optional<Link> link;
    // With `size` (the bytes it decodes to): an entry naming stored bytes that an earlier entry wrote
    // is charged to the repeat budget at its turn.
    std::optional<StoredRange> stored;
    std::uint64_t size = 0;
};

}  // namespace common::extract
