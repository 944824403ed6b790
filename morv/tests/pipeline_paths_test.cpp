/*
 * Checks sanitize_path on pipeline paths. Empty and "." components and extra slashes are dropped,
 * while other characters and dot runs stay. A ".." component, or a result with nothing left, is
 * refused as InvalidPath with the input quoted in the message.
 */
#include <gtest/gtest.h>

#include "morv/pipeline.hpp"

namespace {

using morv::pipeline::sanitize_path;

// "..." and "a..b" show that only a component that is exactly ".." counts as traversal.
TEST(SanitizePath, KeepsPlainNamesOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a/b", "a/b"}, {"/a//b/", "a/b"}, {"./a/./b", "a/b"}, {"a:b/c d", "a:b/c d"}, {"...", "..."}, {"a..b", "a..b"},
    };
    for (const auto& c : cases) {
        auto r = sanitize_path(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, c.out);
    }
}

TEST(SanitizePath, RefusesTraversalAndEmptyResults) {
    struct Case {
        const char* in;
        const char* message;
    } cases[] = {
        {"..", "invalid path: path traversal detected: .."},
        {"a/../../escaped", "invalid path: path traversal detected: a/../../escaped"},
        {"/", "invalid path: empty path after sanitization: /"},
        {"./.", "invalid path: empty path after sanitization: ./."},
        {"", "invalid path: empty path after sanitization: "},
    };
    for (const auto& c : cases) {
        auto r = sanitize_path(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().kind, morv::MorvError::Kind::InvalidPath);
    }
}

}  // namespace
