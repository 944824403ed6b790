#pragma once
// Two records of one directory that carry the same name would be one path: a walk would give it twice, a
// lookup would reach only one of them, and an extraction would write one over the other. The readers
// refuse such a directory; this finds the name.

#include <algorithm>
#include <vector>

namespace common {

// An entry whose name (`name_of(entry)`, any type with == and <) another entry of `entries` carries too,
// or nullptr.
template <class Entry, class NameOf>
const Entry* find_repeated_name(const std::vector<Entry>& entries, NameOf&& name_of) {
    if (entries.size() < 2) return nullptr;
    std::vector<const Entry*> sorted;
    sorted.reserve(entries.size());
    for (const Entry& e : entries) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [&](const Entry* a, const Entry* b) { return name_of(*a) < name_of(*b); });
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end(),
                                          [&](const Entry* a, const Entry* b) { return name_of(*a) == name_of(*b); });
    return twice == sorted.end() ? nullptr : *twice;
}

}  // namespace common
