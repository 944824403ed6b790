/*
 * Wraps a DmgReader opened through open_with_options and answers summary queries from its
 * partition entries and trailer: one PartitionInfo per entry, counts of block runs by type, and
 * size totals. Each query walks reader_.entries() again on every call, and none keeps state of its
 * own.
 */
#include "udif/archive.hpp"

namespace udif {

Result<DmgArchive> DmgArchive::open(const std::string& path) {
    auto reader = DmgReader::open_with_options(path, true);
    if (!reader) return std::unexpected(reader.error());
    // The reader is moved into the archive, which holds it for every later query.
    return DmgArchive(std::move(*reader));
}

std::vector<PartitionInfo> DmgArchive::partitions() const {
    std::vector<PartitionInfo> out;
    out.reserve(reader_.entries().size());
    for (const auto& e : reader_.entries()) out.push_back(partition_info(e));
    return out;
}

CompressionInfo DmgArchive::compression_info() const {
    CompressionInfo c;
    for (const auto& e : reader_.entries())
        for (const auto& run : e.mish.runs) {
            switch (run.block_type) {
                case BlockType::ZeroFill: ++c.zero_fill; break;
                case BlockType::Raw: ++c.raw; break;
                case BlockType::Zlib: ++c.zlib; break;
                case BlockType::Bzip2: ++c.bzip2; break;
                case BlockType::Lzfse: ++c.lzfse; break;
                case BlockType::Xz: ++c.xz; break;
                case BlockType::Adc: ++c.adc; break;
                // Ignore, comment and terminator runs fall in no counter, so the counters can sum
                // to fewer than the runs.
                case BlockType::Ignore:
                case BlockType::Comment:
                case BlockType::Terminator: break;
            }
        }
    return c;
}

DmgStats DmgArchive::stats() const {
    DmgStats s;
    const auto& h = reader_.trailer();
    s.version = h.version;
    s.sector_count = h.sector_count;
    s.data_fork_length = h.data_fork_length;
    s.partition_count = reader_.entries().size();
    for (const auto& e : reader_.entries()) {
        // Uncompressed size is the whole partition (2048 sectors count as 2048 × kSectorSize, gaps
        // included), while compressed size sums every run's compressed_length whatever its type.
        s.total_uncompressed += e.mish.sector_count * kSectorSize;
        for (const auto& run : e.mish.runs) s.total_compressed += run.compressed_length;
    }
    return s;
}

}  // namespace udif
