#pragma once
// Extraction of a subtree of a XAR archive into a directory on disk.

#include <string>
#include <string_view>

#include "common/extract_stats.hpp"
#include "pelm/archive.hpp"
#include "pelm/error.hpp"

namespace pelm {

using ExtractStats = common::ExtractStats;

namespace extract {

// Writes every entry at or below `base` ("/" or "" for all) under `dest`, the base itself removed from
// the written paths. Directories are created, files written (an entry without data gives an empty file),
// symbolic links only counted, special files (FIFOs, devices, sockets) passed over; no modes, owners or
// times are applied. Stops at the first failure; what was written before stays.
Result<ExtractStats> extract_inner(XarArchive& archive, std::string_view base, const std::string& dest);

// The order of extraction: within a directory its subdirectories (and all below them) come before the
// files beside them, and each directory before its own contents. Keys compare as byte strings.
std::string tree_sort_key(std::string_view path, bool is_directory);

// The plain names of `relative` (common::normalize_relative) joined by '/'; refuses ".." (and NUL,
// which no host path can hold) and a path with nothing left.
Result<std::string> sanitize_path(std::string_view relative);

}  // namespace extract

}  // namespace pelm
