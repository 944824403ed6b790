#include "pelm/archive.hpp"

#include <algorithm>

#include "common/checked.hpp"
#include "common/sink.hpp"
#include "pelm/heap.hpp"

namespace pelm {

namespace {

// The decoded size is only a hint from the file: the buffer starts at most this large and grows with
// the data.
constexpr std::uint64_t kMaxInitialCapacity = 16u << 20;

}  // namespace

Result<XarArchive> XarArchive::open(std::unique_ptr<common::ByteSource> source,
                                    std::optional<std::uint64_t> input_size) {
    auto header = header::parse_header(*source);
    if (!header) return std::unexpected(std::move(header.error()));
    auto toc = toc::parse_toc(*source, *header);
    if (!toc) return std::unexpected(std::move(toc.error()));
    const std::uint64_t handed_over = input_size.value_or(source->size());
    return XarArchive(std::move(source), *header, std::move(toc->first), toc->second, handed_over);
}

Result<std::vector<std::uint8_t>> XarArchive::read_file(const toc::XarFile& entry) {
    std::vector<std::uint8_t> out;
    if (entry.data) out.reserve(static_cast<std::size_t>(std::min(entry.data->size, kMaxInitialCapacity)));
    common::VectorSink sink(out);
    auto r = heap::read_entry(*source_, heap_start_, entry, sink);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

Result<std::unique_ptr<common::ByteSource>> XarArchive::entry_source(const toc::XarFile& entry) {
    if (entry.data && entry.data->encoding == heap::kOctetStream) {
        // The window gives the stored bytes as they lie, so the size rule of read_entry is applied here.
        if (auto r = heap::check_stored_length(*entry.data, entry); !r) return std::unexpected(std::move(r.error()));
        // The same bounds as reading the entry: outside the source (or past 2^64) is a short read.
        const auto position = common::checked_add(heap_start_, entry.data->offset);
        if (!position) return std::unexpected(XarError::io(common::short_read()));
        auto window = common::WindowSource::over(source_, *position, entry.data->length);
        if (!window) return std::unexpected(XarError::io(window.error()));
        return std::unique_ptr<common::ByteSource>(std::move(*window));
    }
    auto bytes = read_file(entry);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::unique_ptr<common::ByteSource>(std::make_unique<common::MemorySource>(std::move(*bytes)));
}

}  // namespace pelm
