/*
 * Wraps one DmgReader, which it owns once moved in, and answers questions about the opened image
 * from it. The partition list and the two summaries come back as the plain structs defined here,
 * and hfs_partition_id is passed straight to the reader. Callers that decode or extract reach the
 * reader itself through reader().
 */
#pragma once
// DmgArchive: the public face of an opened image — partitions, run statistics, partition choice and
// extraction.

#include <cstdint>
#include <string>
#include <vector>

#include "udif/error.hpp"
#include "udif/partition.hpp"
#include "udif/reader.hpp"

namespace udif {

// Seven 32-bit counters, one per run kind: zero-fill, raw and each compressed codec.
struct CompressionInfo {
    std::uint32_t zero_fill = 0;
    std::uint32_t raw = 0;
    std::uint32_t zlib = 0;
    std::uint32_t bzip2 = 0;
    std::uint32_t lzfse = 0;
    std::uint32_t xz = 0;
    std::uint32_t adc = 0;
};

struct DmgStats {
    std::uint32_t version = 0;
    std::uint64_t sector_count = 0;
    std::uint64_t partition_count = 0;
    std::uint64_t total_uncompressed = 0;
    std::uint64_t total_compressed = 0;
    std::uint64_t data_fork_length = 0;
};

class DmgArchive {
public:
    // Opens with both image checksums verified.
    static Result<DmgArchive> open(const std::string& path);
    // Explicit, so a reader never turns into an archive by implicit conversion.
    explicit DmgArchive(DmgReader reader) : reader_(std::move(reader)) {}

    std::vector<PartitionInfo> partitions() const;
    CompressionInfo compression_info() const;
    DmgStats stats() const;
    Result<std::int32_t> hfs_partition_id() const { return reader_.hfs_partition_id(); }

    DmgReader& reader() { return reader_; }
    const DmgReader& reader() const { return reader_; }

private:
    DmgReader reader_;
};

}  // namespace udif
