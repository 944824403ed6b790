/*
 * Checks normalize_relative, which splits a path into components, dropping empty and "." parts and
 * any leading '/', and refuses ".." or an embedded NUL; it also checks join_components and
 * strip_base_prefix.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/relative_path.hpp"

namespace {

using common::PathRefusal;

// Only a component that is exactly ".." counts as the parent; "..." and names that merely start or
// end with dots are kept. Empty input yields no components.
TEST(RelativePath, normalize_relative_keeps_the_plain_names) {
    struct Case {
        std::string in;
        std::vector<std::string_view> components;
    } cases[] = {
        {"a/b", {"a", "b"}},
        {"/a//b/", {"a", "b"}},
        {"./a/./b/.", {"a", "b"}},
        {"...", {"..."}},
        {"a/..b/c..", {"a", "..b", "c.."}},
        {"", {}},
        {"//./", {}},
    };
    for (const auto& c : cases) {
        auto parts = common::normalize_relative(c.in);
        ASSERT_TRUE(parts) << c.in;
        EXPECT_EQ(*parts, c.components) << c.in;
    }
    EXPECT_EQ(common::join_components({"a", "b", "c"}), "a/b/c");
    EXPECT_EQ(common::join_components({}), "");
}

TEST(RelativePath, normalize_relative_refuses_the_parent_and_nul) {
    struct Case {
        std::string in;
        PathRefusal why;
    } cases[] = {
        {"..", PathRefusal::Traversal},
        {"a/../b", PathRefusal::Traversal},
        {"/a/b/..", PathRefusal::Traversal},
        {std::string("nul\0byte", 8), PathRefusal::NulInPath},
        {std::string("../\0", 4), PathRefusal::NulInPath},  // NUL is looked for first
    };
    for (const auto& c : cases) {
        auto parts = common::normalize_relative(c.in);
        ASSERT_FALSE(parts) << c.in;
        EXPECT_EQ(parts.error(), c.why) << c.in;
    }
}

// Stripping base "a" from "a/b/c" also drops the '/' after it, giving "b/c". An empty base leaves
// the path whole, and a base equal to the path leaves "".
TEST(RelativePath, strip_base_prefix_drops_the_base_and_one_separator) {
    EXPECT_EQ(common::strip_base_prefix("a/b/c", ""), "a/b/c");
    EXPECT_EQ(common::strip_base_prefix("a/b/c", "a"), "b/c");
    EXPECT_EQ(common::strip_base_prefix("a/b/c", "a/b"), "c");
    EXPECT_EQ(common::strip_base_prefix("usr", "usr"), "");
}

}  // namespace
