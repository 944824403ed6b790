/*
 * Path helpers for extraction: whether an entry lies under the selected base, its path relative to
 * that base, error text prefixed with the entry's name, the last component and parent of a path,
 * and a hash for link keys.
 */
#include "common/extract/engine.hpp"

#include "common/relative_path.hpp"

namespace common::extract {

bool Selection::matches(std::string_view path) const {
    if (everything_) return !path.empty();
    // The byte after the base must be '/', so base "/a" matches "/a/b" but not "/ab".
    return path == base_ || (path.size() > base_.size() && path.starts_with(base_) && path[base_.size()] == '/');
}

std::string Selection::relative(std::string_view path) const {
    return everything_ ? std::string(path) : strip_base_prefix(path, base_);
}

std::string naming_entry(std::string_view entry, std::string text) {
    // Readers that name the entry themselves put it first ("/a/b: extents end at ...") or last
    // ("compressed file: /a/b").
    const bool first = text.size() > entry.size() + 1 && text.starts_with(entry) && text[entry.size()] == ':' &&
                       text[entry.size() + 1] == ' ';
    const bool last =
        text.ends_with(entry) && (text.size() == entry.size() || text[text.size() - entry.size() - 1] == ' ');
    // Entry "/a/b" with text "bad extent" gives "/a/b: bad extent", while "compressed file: /a/b"
    // comes back unchanged.
    if (entry.empty() || first || last) return text;
    return std::string(entry) + ": " + text;
}

std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // A path without a slash has an empty parent, and "/a" gives an empty parent too.
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::size_t LinkKeyHash::operator()(const LinkKey& key) const noexcept {
    // splitmix64's finaliser over both halves: keys are often small consecutive numbers.
    std::uint64_t h = key.high * 0x9e3779b97f4a7c15ull ^ key.low;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(h ^ (h >> 31));
}

}  // namespace common::extract
