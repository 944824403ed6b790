#pragma once
// Value classes of the payload layer: FileEntry (one listed cpio entry), and ChunkInfo and ArchiveStats,
// which are registered with their properties though no method returns them.

#include "binding.hpp"

#include <cstdint>

#include "pbzx/format.hpp"

namespace morvpy {

struct ChunkInfoValue {
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    bool is_compressed = false;
    double compression_ratio = 1.0;
};

struct ArchiveStatsValue {
    std::uint64_t chunk_count = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t file_count = 0;
    std::uint64_t directory_count = 0;
    std::uint64_t total_file_size = 0;
    double compression_ratio = 1.0;
    double space_savings = 0.0;
};

PyObject* to_python(PyResult, const pbzx::FileEntry& entry);
PyObject* to_python(PyResult, const ChunkInfoValue& chunk);
PyObject* to_python(PyResult, const ArchiveStatsValue& stats);

}  // namespace morvpy
