#pragma once
// Partition extraction from an opened image into a file, with the sequential decoder, so memory stays
// bounded whatever the partition's size. (In memory, callers decode a plan into their own buffer:
// udif/decompress.hpp.)

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "udif/archive.hpp"
#include "udif/error.hpp"
#include "udif/reader.hpp"

namespace udif {

// Writes the partition to `path` (common::TargetFile says how each kind of target is written). A missing
// or regular target, also at the end of a symbolic link, is replaced only on success: the data goes to an
// anonymous file (mode 0o666 less the umask, or the replaced file's mode and owner) in the target's folder
// that is put in its place when complete, so a failure, or a kill, leaves the target as it was and no
// debris beside it; a link stays a link. In a folder that refuses new entries the file is overwritten in
// place, only after the partition has decoded and matched its checksum once; a failure while it is
// written then (a full disk, a file-size limit) leaves it partly written. A device or FIFO is written
// front to back. Nothing is created when the partition cannot be found or its block table is refused.
Result<void> extract_partition_to_file(DmgArchive& archive, std::int32_t id, const std::string& path);
Result<void> extract_main_partition_to_file(DmgArchive& archive, const std::string& path);
Result<void> extract_entry_to_file(DmgReader& reader, const PartitionEntry& entry, const std::string& path);

}  // namespace udif
