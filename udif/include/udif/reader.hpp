#pragma once
// DmgReader: an opened disk image — its trailer and the partition table from its property list, with
// both image checksums verified when asked.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_source.hpp"
#include "udif/error.hpp"
#include "udif/format.hpp"
#include "udif/partition.hpp"

namespace udif {

// A property list larger than this is refused before it is read: macOS writes a few hundred KiB even
// for images of many gigabytes, so 256 MiB leaves room for any real image.
inline constexpr std::uint64_t kMaxPlistSize = 256ull << 20;

namespace reader {
Result<std::vector<PartitionEntry>> parse_plist(std::span<const std::uint8_t> bytes);
}

class DmgReader {
public:
    static Result<DmgReader> open_with_options(const std::string& path, bool verify);
    static Result<DmgReader> with_options(std::unique_ptr<common::ByteSource> source, bool verify);

    const KolyHeader& trailer() const { return trailer_; }
    const std::vector<PartitionEntry>& entries() const { return entries_; }
    common::ByteSource& source() { return *source_; }

    // The main partition: the largest whose name announces HFS, HFSX or APFS, else the largest of all
    // (ties to the later entry). Callers decode the entry itself: ids repeat, and read as 0 when missing
    // or malformed, so looking the choice up again by id could give another partition.
    Result<const PartitionEntry*> main_partition_entry() const;
    // The largest partition whose name contains "Apple_HFS" (HFSX included), ties to the later entry.
    Result<const PartitionEntry*> hfs_partition_entry() const;
    Result<std::int32_t> main_partition_id() const;
    Result<std::int32_t> hfs_partition_id() const;
    // The first entry with this id ("partition {id}" when none has it).
    Result<const PartitionEntry*> find_by_id(std::int32_t id) const;
    // The first entry whose name equals `name` byte for byte.
    Result<const PartitionEntry*> find_by_name(std::string_view name) const;

private:
    DmgReader(std::unique_ptr<common::ByteSource> source, KolyHeader trailer, std::vector<PartitionEntry> entries)
        : source_(std::move(source)), trailer_(trailer), entries_(std::move(entries)) {}

    std::unique_ptr<common::ByteSource> source_;
    KolyHeader trailer_;
    std::vector<PartitionEntry> entries_;
};

PartitionInfo partition_info(const PartitionEntry& entry);

}  // namespace udif
