#pragma once
// Which partition of an image holds the filesystem. Partition names written by hdiutil used to announce
// the content ("disk image (Apple_HFS : 4)"); recent macOS names the volume's partition plain "disk
// image", so when no name announces a filesystem the partitions' first bytes decide instead.

#include <cstdint>
#include <optional>
#include <vector>

#include "udif/error.hpp"
#include "udif/format.hpp"
#include "udif/reader.hpp"

namespace udif {

enum class FilesystemKind { Hfs, Apfs };

struct FilesystemPartition {
    const PartitionEntry* entry = nullptr;
    FilesystemKind kind = FilesystemKind::Hfs;
};

// The first `length` bytes of the partition (fewer when it is smaller), decoding only the runs that reach
// into them.
Result<std::vector<std::uint8_t>> decompress_entry_prefix(DmgReader& reader, const PartitionEntry& entry,
                                                          std::uint64_t length);

// What the partition's first bytes hold: the HFS+/HFSX signature at byte 1024 (TN1150 "Volume Header"),
// or the container magic "NXSB" at byte 32 of block 0 (the APFS reference, nx_superblock_t); none for
// anything else.
Result<std::optional<FilesystemKind>> filesystem_kind_from_content(DmgReader& reader, const PartitionEntry& entry);

// The partition to open: the largest HFS+/HFSX partition, else the largest APFS one (by sector count,
// ties to the later entry). The kinds come from the names when any name announces HFS, HFSX or APFS,
// else from the content of every partition. With `only`, just partitions of that kind are looked for.
// None when no partition qualifies; a partition whose first bytes cannot be decoded is skipped, and its
// error is returned when nothing else qualifies.
Result<std::optional<FilesystemPartition>> choose_filesystem_partition(DmgReader& reader,
                                                                       std::optional<FilesystemKind> only = {});

}  // namespace udif
