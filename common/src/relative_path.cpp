/*
 * Splits slash-separated relative paths into components, joins them back together and strips a
 * base prefix; the components are string views into the caller's path, so they last only as long
 * as it does.
 */
#include "common/relative_path.hpp"

namespace common {

std::expected<std::vector<std::string_view>, PathRefusal> normalize_relative(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(PathRefusal::NulInPath);
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view c = path.substr(start, end - start);
        // Any ".." refuses the whole path, even one that would stay inside, such as "a/../b".
        if (c == "..") return std::unexpected(PathRefusal::Traversal);
        if (!c.empty() && c != ".") out.push_back(c);
        start = end + 1;
    }
    return out;
}

std::string join_components(const std::vector<std::string_view>& components) {
    std::string out;
    for (std::string_view c : components) {
        if (!out.empty()) out += '/';
        out += c;
    }
    return out;
}

std::string strip_base_prefix(std::string_view path, std::string_view base) {
    if (base.empty()) return std::string(path);
    if (path.size() <= base.size()) return {};
    // Skips the base and one separator: "a/b" with base "a" gives "b".
    return std::string(path.substr(base.size() + 1));
}

}  // namespace common
