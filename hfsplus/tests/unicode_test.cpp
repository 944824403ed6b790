// Name order and text conversion.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "hfsplus/unicode.hpp"
#include "test_support.hpp"

namespace {

using hfsplus::Ordering;
using namespace hfsplus::unicode;

std::vector<std::uint16_t> u(std::u16string_view s) { return {s.begin(), s.end()}; }

TEST(CaseFolding, table_equals_the_tn1150_data_file) {
    auto data = morvtest::data_dir();
    if (!data) GTEST_SKIP() << "../shared/data is not present";
    std::istringstream lines(morvtest::read_text_file(*data / "hfsplus-casefold.tsv"));
    std::string line;
    std::map<std::uint16_t, std::uint16_t> listed;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::uint16_t from = static_cast<std::uint16_t>(std::stoul(line.substr(0, 4), nullptr, 16));
        std::uint16_t to = static_cast<std::uint16_t>(std::stoul(line.substr(5, 4), nullptr, 16));
        listed[from] = to;
    }
    ASSERT_EQ(listed.size(), 329u);
    // Every unit, listed or not, folds as the data file says.
    for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const auto it = listed.find(static_cast<std::uint16_t>(unit));
        const std::uint16_t want = it == listed.end() ? static_cast<std::uint16_t>(unit) : it->second;
        ASSERT_EQ(fold_unit(static_cast<std::uint16_t>(unit)), want) << fmt::format("U+{:04X}", unit);
    }
}

struct OrderCase {
    std::u16string a;
    std::u16string b;
    Ordering folding;
    Ordering binary;
};

TEST(NameOrder, case_folding_and_binary_orders) {
    const OrderCase cases[] = {
        {u"B", u"a", Ordering::Greater, Ordering::Less},
        {u"a", u"ab", Ordering::Less, Ordering::Less},
        {u"README", u"readme", Ordering::Equal, Ordering::Less},
        // TN1150 leaves precomposed letters alone (HFS+ stores names decomposed): É and é differ.
        {u"\u00C9", u"\u00E9", Ordering::Less, Ordering::Less},
        // Greek, Cyrillic and fullwidth letters fold.
        {u"\u03A3", u"\u03C3", Ordering::Equal, Ordering::Less},
        {u"\u0414", u"\u0434", Ordering::Equal, Ordering::Less},
        {u"\uFF21", u"\uFF41", Ordering::Equal, Ordering::Less},
        {u"\u01C4", u"\u01C5", Ordering::Equal, Ordering::Less},
        // U+0130 and U+0178 are not in the table; U+0131 neither.
        {u"\u0130", u"i", Ordering::Greater, Ordering::Greater},
        {u"\u0178", u"\u00FF", Ordering::Greater, Ordering::Greater},
        // Ignorable units are skipped: a ZWNJ inside a name changes nothing.
        {u"a\u200Cc", u"ac", Ordering::Equal, Ordering::Greater},
        {u"\uFEFF", u"", Ordering::Equal, Ordering::Greater},
        // U+0000 sorts after everything, even U+FFFF's neighbours, but equals itself.
        {std::u16string(1, u'\0'), u"\uFFFE", Ordering::Greater, Ordering::Less},
        {std::u16string(u"\0\0\0\0HFS+ Private Data", 21), u"\u0434", Ordering::Greater, Ordering::Less},
        {u"", u"", Ordering::Equal, Ordering::Equal},
    };
    for (const auto& c : cases) {
        const auto a = u(c.a), b = u(c.b);
        EXPECT_EQ(compare_case_folding(a, b), c.folding) << utf16_to_string(a) << " vs " << utf16_to_string(b);
        EXPECT_EQ(compare_binary(a, b), c.binary) << utf16_to_string(a) << " vs " << utf16_to_string(b);
        // Both orders are antisymmetric.
        const auto flip = [](Ordering o) {
            return o == Ordering::Less ? Ordering::Greater : (o == Ordering::Greater ? Ordering::Less : o);
        };
        EXPECT_EQ(compare_case_folding(b, a), flip(c.folding));
        EXPECT_EQ(compare_binary(b, a), flip(c.binary));
    }
}

// An unpaired surrogate keeps its own three bytes, so that no two names give one text, and comes back as
// the same unit.
TEST(Utf16, unpaired_surrogates_keep_their_units) {
    const std::pair<std::vector<std::uint16_t>, std::string> cases[] = {
        {{0xD800, 0x0041},
         "\xED\xA0\x80"
         "A"},
        {{0xDC00}, "\xED\xB0\x80"},
        {{0xDCFF}, "\xED\xB3\xBF"},
        {{0xDFFF, 0xD800}, "\xED\xBF\xBF\xED\xA0\x80"},  // a low before a high is no pair
        {{0xD83D, 0xDE00}, "\U0001F600"},
        {{0xD83D}, "\xED\xA0\xBD"},
        {{0x0000, 0x0041}, std::string("\0A", 2)},
        {{0x00E9, 0x0434, 0x65E5}, "é\u0434\u65E5"},
    };
    for (const auto& [units, text] : cases) {
        EXPECT_EQ(utf16_to_string(units), text);
        EXPECT_EQ(string_to_utf16(text), units);
    }
    // Only a whole three-byte surrogate form is one; a cut one is invalid UTF-8 like any other.
    EXPECT_EQ(string_to_utf16("\xED\xA0"), (std::vector<std::uint16_t>{0xFFFD, 0xFFFD}));
}

TEST(Utf16, text_round_trips_and_colon_stands_for_slash) {
    for (const std::string& text :
         std::vector<std::string>{"plain", "日本語", "\U0001F600x", "Ωmega", std::string("nul\0inside", 10)})
        EXPECT_EQ(utf16_to_string(string_to_utf16(text)), text);
    EXPECT_EQ(string_to_utf16("\xFF"
                              "a"),
              (std::vector<std::uint16_t>{0xFFFD, 'a'}));
    const std::vector<std::uint16_t> stored{'a', '/', 'b'};
    EXPECT_EQ(catalog_name_to_text(stored), "a:b");
    EXPECT_EQ(text_to_catalog_name("a:b"), stored);
}

}  // namespace
