#include "common/parallel_extract.hpp"

#include <algorithm>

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

}  // namespace

std::string place_of(std::string_view rel) {
    std::string out;
    for_each_component(rel, [&](std::string_view c) {
        if (!out.empty()) out.push_back('/');
        out.append(c);
    });
    return out;
}

std::vector<std::string> places_along(std::string_view rel) {
    std::vector<std::string> out;
    std::string so_far;
    for_each_component(rel, [&](std::string_view c) {
        if (!so_far.empty()) so_far.push_back('/');
        so_far.append(c);
        out.push_back(so_far);
    });
    return out;
}

// Enough files per thread that the batch's last task (the pool waits for it) is a small share of the
// batch, few enough that the open descriptors (a file and its parent folder each) stay far below the
// usual limit of 1024.
std::size_t batch_files() { return std::min<std::size_t>(32 * pool_concurrency(), 256); }
std::uint64_t batch_bytes() { return std::uint64_t{64 << 20} * pool_concurrency(); }

}  // namespace common::detail
