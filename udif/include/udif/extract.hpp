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

// Writes the partition to `path`. A missing or regular target is replaced only on success: the data goes
// to an anonymous file (O_TMPFILE, mode 0o666 less the umask) in the target's directory that is linked
// into place when complete, so a failure, or a kill, leaves the target as it was and no debris beside it
// (where the filesystem has no O_TMPFILE, a hidden named file is renamed over the target instead). Any other existing target (a device, a FIFO, a symbolic link) is opened for
// writing, truncated, and written in place. Nothing is created when the partition cannot be found or its
// block table is refused.
Result<void> extract_partition_to_file(DmgArchive& archive, std::int32_t id, const std::string& path);
Result<void> extract_main_partition_to_file(DmgArchive& archive, const std::string& path);
Result<void> extract_entry_to_file(DmgReader& reader, const PartitionEntry& entry, const std::string& path);

}  // namespace udif
