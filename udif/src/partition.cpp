/*
 * Gives each PartitionType a display name and guesses a type from a partition-map entry's name by
 * substring search, with Other for anything unrecognised.
 */
#include "udif/partition.hpp"

namespace udif {

std::string_view to_string(PartitionType type) {
    switch (type) {
        case PartitionType::Hfs: return "Hfs";
        case PartitionType::Hfsx: return "Hfsx";
        case PartitionType::Apfs: return "Apfs";
        case PartitionType::Other: return "Other";
    }
    return "Other";
}

PartitionType partition_type_from_name(std::string_view name) {
    // HFSX is tested first because every name containing "Apple_HFSX" also contains "Apple_HFS".
    if (name.find("Apple_HFSX") != std::string_view::npos) return PartitionType::Hfsx;
    if (name.find("Apple_HFS") != std::string_view::npos) return PartitionType::Hfs;
    if (name.find("Apple_APFS") != std::string_view::npos) return PartitionType::Apfs;
    return PartitionType::Other;
}

}  // namespace udif
