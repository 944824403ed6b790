#pragma once
// The public description of a partition and the kind of filesystem its name announces.

#include <cstdint>
#include <string>
#include <string_view>

namespace udif {

enum class PartitionType { Hfs, Hfsx, Apfs, Other };

// "Hfs", "Hfsx", "Apfs", "Other".
std::string_view to_string(PartitionType type);

// Case-sensitive substring test on the partition name; "Apple_HFSX" is tested first because every name
// that holds it also holds "Apple_HFS".
PartitionType partition_type_from_name(std::string_view name);

struct PartitionInfo {
    std::string name;
    std::int32_t id = 0;
    std::uint64_t sector_count = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    PartitionType partition_type = PartitionType::Other;
};

}  // namespace udif
