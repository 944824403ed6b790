#pragma once
// Value classes of the payload layer: FileEntry (one listed cpio entry), and ChunkInfo and ArchiveStats,
// which are registered with their properties though no method returns them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

PyObject* new_file_entry(const pbzx::FileEntry& entry);
PyObject* new_chunk_info(const ChunkInfoValue& chunk);
PyObject* new_archive_stats(const ArchiveStatsValue& stats);

}  // namespace morvpy
