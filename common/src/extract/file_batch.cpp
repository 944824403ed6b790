#include "common/extract/file_batch.hpp"

#include <algorithm>

#include "common/sink.hpp"

namespace common::detail {

namespace {

template <class F>
void for_each_component(std::string_view rel, F&& f) {
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view c = rel.substr(start, end - start);
        if (!c.empty() && c != ".") f(c);
        start = end + 1;
    }
}

// FNV-1a, fed one component at a time, so that every prefix of a path has its hash on the way.
constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kPrime = 0x100000001b3ull;

std::uint64_t mix(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * kPrime;
    return h;
}

}  // namespace

std::uint64_t place_hash(std::string_view rel) {
    std::uint64_t h = kBasis;
    bool first = true;
    for_each_component(rel, [&](std::string_view c) {
        h = mix(first ? h : mix(h, "/"), c);
        first = false;
    });
    return h;
}

bool passes_through(std::string_view rel, const std::unordered_set<std::uint64_t>& places) {
    std::uint64_t h = kBasis;
    bool first = true, found = false;
    for_each_component(rel, [&](std::string_view c) {
        h = mix(first ? h : mix(h, "/"), c);
        first = false;
        found = found || places.contains(h);
    });
    return found;
}

// Enough files per thread that the pool always has work while the oldest file is waited for, few enough
// that the open descriptors (a file and its parent folder each) stay far below the usual limit of 1024.
std::size_t batch_files() { return std::min<std::size_t>(32 * pool_concurrency(), 256); }

// Zero blocks of data held in memory become holes in blocks of this size, as a page.
constexpr std::size_t kHoleBlock = 4096;

std::expected<void, IoError> write_sparse(int fd, std::span<const std::uint8_t> data) {
    // The data is whole already: written as it lies, without the sink's buffer.
    FdSink file(fd, FdSink::Buffering::None);
    SparseSink sparse(file, kHoleBlock);
    if (auto w = sparse.write(data); !w) return w;
    return sparse.flush();
}

}  // namespace common::detail
