#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace {

using common::Utf8Step;
using Kind = Utf8Step::Kind;

TEST(Utf8, next_code_point_takes_the_maximal_ill_formed_subpart) {
    struct Case {
        std::string in;
        char32_t code_point;
        std::size_t length;
        Kind kind;
    } cases[] = {
        {"A", 'A', 1, Kind::Valid},
        {"\xc3\xa9", 0xE9, 2, Kind::Valid},
        {"\xe2\x82\xac", 0x20AC, 3, Kind::Valid},
        {"\xf0\x9f\x92\xbe", 0x1F4BE, 4, Kind::Valid},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, Kind::Valid},
        {"\x80", 0xFFFD, 1, Kind::Invalid},              // a lone continuation byte
        {"\xc0\x80", 0xFFFD, 1, Kind::Invalid},          // overlong lead
        {"\xe0\x80\x80", 0xFFFD, 1, Kind::Invalid},      // overlong: E0 takes A0..BF next
        {"\xed\xa0\x80", 0xFFFD, 1, Kind::Invalid},      // a surrogate
        {"\xf4\x90\x80\x80", 0xFFFD, 1, Kind::Invalid},  // past U+10FFFF
        {"\xf5\x80", 0xFFFD, 1, Kind::Invalid},
        {"\xe2\x82x", 0xFFFD, 2, Kind::Invalid},   // broken after two good bytes: both go
        {"\xe2\x82", 0xFFFD, 2, Kind::Truncated},  // cut off by the end of the text
        {"\xf0\x9f\x92", 0xFFFD, 3, Kind::Truncated},
    };
    for (const auto& c : cases) {
        const Utf8Step step = common::next_code_point(c.in, 0);
        EXPECT_EQ(step.code_point, c.code_point) << c.in;
        EXPECT_EQ(step.length, c.length) << c.in;
        EXPECT_EQ(step.kind, c.kind) << c.in;
    }
}

// Validation, lossy decoding and the quoted form read ill-formed text the same way; the expected texts
// are what CPython's bytes.decode("utf-8", "replace") gives.
TEST(Utf8, every_reader_replaces_the_same_sequences) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string in, lossy;
        std::size_t valid_up_to;
        std::optional<std::size_t> error_len;
    } cases[] = {
        {"ab\xe2\x82", "ab" + fffd, 2, std::nullopt},
        {"ab\xe2\x82x", "ab" + fffd + "x", 2, 2},
        {"\xf0\x80\x80", fffd + fffd + fffd, 0, 1},
        {"caf\xc3\xa9\xff", "caf\xc3\xa9" + fffd, 5, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::utf8_lossy(c.in), c.lossy) << c.in;
        EXPECT_EQ(common::quoted(c.in), common::quoted(c.lossy)) << c.in;
        const auto error = common::validate_utf8(c.in);
        ASSERT_TRUE(error) << c.in;
        EXPECT_EQ(error->valid_up_to, c.valid_up_to) << c.in;
        EXPECT_EQ(error->error_len, c.error_len) << c.in;
    }
    EXPECT_FALSE(common::validate_utf8("caf\xc3\xa9 \xf0\x9f\x92\xbe"));
}

}  // namespace
