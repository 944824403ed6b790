#pragma once
// Entry paths taken relative to an extraction destination, decided once for every reader: which plain
// names a path is made of, and why a path is refused. Each reader words the refusal itself.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace common {

enum class PathRefusal {
    Traversal,  // a ".." component
    NulInPath,  // a NUL byte, which would cut the name short at the system call
};

// The components of `path` split at '/', with empty and "." ones dropped (so leading, trailing and
// doubled slashes vanish); a path of nothing else gives no components. ".." and NUL are refused: both
// would put an entry somewhere other than where its archive names it. The views point into `path`.
std::expected<std::vector<std::string_view>, PathRefusal> normalize_relative(std::string_view path);

// The components joined by '/'.
std::string join_components(const std::vector<std::string_view>& components);

// `path` without `base` and the separator after it (the caller knows that `path` starts with them);
// nothing when `path` is `base` itself.
std::string strip_base_prefix(std::string_view path, std::string_view base);

}  // namespace common
