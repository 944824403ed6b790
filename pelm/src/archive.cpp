#include "pelm/archive.hpp"

#include <algorithm>

#include "common/sink.hpp"
#include "pelm/heap.hpp"

namespace pelm {

namespace {

// The decoded size is only a hint from the file: the buffer starts at most this large and grows with
// the data.
constexpr std::uint64_t kMaxInitialCapacity = 16u << 20;

}  // namespace

Result<XarArchive> XarArchive::open(std::unique_ptr<common::ByteSource> source) {
    auto header = header::parse_header(*source);
    if (!header) return std::unexpected(std::move(header.error()));
    auto toc = toc::parse_toc(*source, *header);
    if (!toc) return std::unexpected(std::move(toc.error()));
    return XarArchive(std::move(source), *header, std::move(toc->first), toc->second);
}

Result<std::vector<std::uint8_t>> XarArchive::read_file(const toc::XarFile& entry) {
    std::vector<std::uint8_t> out;
    if (entry.data) out.reserve(static_cast<std::size_t>(std::min(entry.data->size, kMaxInitialCapacity)));
    common::VectorSink sink(out);
    auto r = heap::read_entry(*source_, heap_start_, entry, sink);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace pelm
