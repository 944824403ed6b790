// Header fields and the table-of-contents document: how entries, paths, parents and data blocks come
// out of the XML, including documents no well-behaved writer would produce.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/byte_source.hpp"
#include "common/endian.hpp"
#include "pelm/archive.hpp"
#include "pelm/toc.hpp"
#include "test_support.hpp"

namespace {

using namespace xartest;
using pelm::toc::XarFile;

// One line per entry: path, type letter, parent, children, id and data block.
std::string summary(const XarFile& f) {
    // "-" marks an entry without a data block; with one, kData prints
    // "(1,2,3,application/octet-stream)", the encoding defaulting when the document gives none.
    std::string data = "-";
    if (f.data) data = fmt::format("({},{},{},{})", f.data->offset, f.data->length, f.data->size, f.data->encoding);
    // Special entries print "x"; others take the first letter of their type name, so directories,
    // files and symlinks print d, f and s, and hard links print f because they parse as files.
    const std::string_view type =
        f.file_type == pelm::toc::XarFileType::Special ? "x" : pelm::toc::to_string(f.file_type).substr(0, 1);
    // Parent and children are indices into the returned vector, which is in post order: in "a/b f
    // p1 [] id2 -" the child sits at index 0 and its directory at index 1. A missing parent prints
    // "-", and fmt ranges print children as "[0, 1]".
    return fmt::format("{} {} p{} {} id{} {}", f.path, type, f.parent ? std::to_string(*f.parent) : "-",
                       fmt::format("{}", f.children), f.id, data);
}

// Keeps entry order, so comparing the vectors checks order as well as content.
std::vector<std::string> summaries(const std::vector<XarFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(summary(f));
    return out;
}

// Wraps a body in bare xar and toc elements, without the XML declaration that toc_document adds.
std::string xar(std::string_view toc_body) { return fmt::format("<xar><toc>{}</toc></xar>", toc_body); }

// One parsed document and the summaries or error it must give; name is all PrintTo shows.
struct DocumentCase {
    const char* name;
    std::string document;
    std::vector<std::string> expected;  // one summary per entry, or "!" and the error's display text
};

// googletest uses this overload to print a parameter, so a failure names the case rather than
// dumping its document.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

// Offset 1, length 2, size 3 and no encoding element; the tests only parse these values, so no
// heap has to back them.
const std::string kData = "<data><offset>1</offset><length>2</length><size>3</size></data>";

// Paths join enclosing directory names with "/", and errors for nested entries name their
// directory ("in \"d\"" or "d/b"). Error texts quote names and numbers as written, undecoded, e.g.
// "a&unknown;b"; only the Latin-1 name appears with a replacement character. Numbers are decimal
// with an optional leading "+" and surrounding white space, up to 18446744073709551615. Ids that
// fail that rule become 0 instead of failing.
std::vector<DocumentCase> document_cases() {
    // Heap ranges may be equal (shared data), adjacent, or of length 0. A partial overlap is
    // rejected: a (0,10) and c (9,4) share byte 9, while b equals a and is not named. A hard link
    // with link='original' holds the data, and one naming an id takes that entry's data whether it
    // comes earlier or later, unless it has a data block of its own. Chains, self-links,
    // directories, missing ids and non-numeric link values are rejected.
    return {
        {"empty toc opens with no entries", xar(""), {}},
        {"document without elements", "   ", {}},
        {"directory after the file it encloses",
         xar("<file id='1'><name>a</name><type>directory</type><file id='2'><name>b</name></file></file>"),
         {"a/b f p1 [] id2 -", "a d p- [0] id1 -"}},
        {"siblings keep document order, children in the order they ended",
         xar("<file id='1'><name>d</name><type>directory</type><file><name>x</name></file><file><name>y</name>"
             "</file></file><file><name>z</name><type>symlink</type></file>"),
         {"d/x f p2 [] id0 -", "d/y f p2 [] id0 -", "d d p- [0, 1] id1 -", "z s p- [] id0 -"}},
        {"name after the enclosed files is not part of their paths",
         xar("<file><type>directory</type><file><name>f</name></file><name>d</name></file>"),
         {"f f p1 [] id0 -", "d d p- [0] id0 -"}},
        {"file elements outside the toc are no entries",
         "<xar><file><name>outside</name></file><toc><file><name>in</name></file></toc>"
         "<file><name>after</name></file></xar>",
         {"in f p- [] id0 -"}},
        {"offset and length without size give no data",
         xar("<file><name>a</name><data><offset>1</offset><length>2</length></data></file>"),
         {"a f p- [] id0 -"}},
        {"numbers: leading plus accepted",
         xar("<file id='+7'><name>a</name><data><offset>+1</offset><length>2</length><size>+12</size></data></file>"),
         {"a f p- [] id7 (1,2,12,application/octet-stream)"}},
        {"numbers: white space around them and 2^64 - 1 accepted",
         xar("<file><name>e</name><data><offset>\n 1 </offset><length>2</length>"
             "<size>18446744073709551615</size></data></file>"),
         {"e f p- [] id0 (1,2,18446744073709551615,application/octet-stream)"}},
        {"ids that are not numbers are 0",
         xar("<file id='-1'><name>a</name></file><file id='0x10'><name>b</name></file>"
             "<file id='18446744073709551616'><name>c</name></file>"),
         {"a f p- [] id0 -", "b f p- [] id0 -", "c f p- [] id0 -"}},
        {"encoding outside data is ignored; self-closing and open encoding inside count",
         xar("<file><name>a</name><encoding style='outside'/>" + kData +
             "</file><file><name>b</name><data><encoding style='application/x-gzip'/><offset>1</offset><length>2"
             "</length><size>3</size></data></file><file><name>c</name><data><encoding style='application/zlib'>"
             "</encoding><offset>1</offset><length>2</length><size>3</size></data></file>"),
         {"a f p- [] id0 (1,2,3,application/octet-stream)", "b f p- [] id0 (1,2,3,application/x-gzip)",
          "c f p- [] id0 (1,2,3,application/zlib)"}},
        {"attribute values are raw, text is unescaped",
         xar("<file id='&#49;'><name>a&amp;b&lt;&#x41;&#66;&quot;&apos;&gt;</name><data><encoding style='x&amp;y'/>"
             "<offset>1</offset><length>2</length><size>3</size></data></file>"),
         {"a&b<AB\"'> f p- [] id0 (1,2,3,x&amp;y)"}},
        // A name that cannot be written as it stands is refused with the document, before any entry of it
        // is used; other texts that do not decode are empty.
        {"a name with an unknown entity",
         xar("<file><name>a&unknown;b</name></file>"),
         {"!invalid table of contents: entry name \"a&unknown;b\" holds an undefined entity or character reference"}},
        {"a name that is only a NUL reference",
         xar("<file><name>&#0;</name></file>"),
         {"!invalid table of contents: entry name \"&#0;\" holds U+0000"}},
        {"a name holding a NUL reference, below a directory",
         xar("<file><name>d</name><type>directory</type><file><name>nul&#x0;byte</name></file></file>"),
         {"!invalid table of contents: entry name \"nul&#x0;byte\" in \"d\" holds U+0000"}},
        {"a Latin-1 name",
         xar("<file><name>caf\xe9</name></file>"),
         {"!invalid table of contents: entry name \"caf\xEF\xBF\xBD\" is not valid UTF-8"}},
        {"a name with a surrogate reference",
         xar("<file><name>s&#xD800;</name></file>"),
         {"!invalid table of contents: entry name \"s&#xD800;\" holds an undefined entity or character reference"}},
        {"other texts that do not decode are empty",
         xar("<file><name>a</name><type>&bogus;</type><data><offset>1</offset><length>2</length><size>3</size>"
             "</data><ea><name>bad\xff</name></ea></file>"),
         {"a f p- [] id0 (1,2,3,application/octet-stream)"}},
        {"a name is its whole text: white space, CDATA and text around comments",
         xar("<file><name> lead.txt</name></file><file><name>lead.txt</name></file><file><name>\n  spaced \t</name>"
             "</file><file><name>   </name></file><file><name>x</name><name><![CDATA[cdata]]></name></file>"
             "<file><name>a<!-- c -->b</name></file><file><name>&amp;<![CDATA[&amp;]]> </name></file>"),
         {" lead.txt f p- [] id0 -", "lead.txt f p- [] id0 -", "\n  spaced \t f p- [] id0 -", "    f p- [] id0 -",
          "cdata f p- [] id0 -", "ab f p- [] id0 -", "&&amp;  f p- [] id0 -"}},
        {"text outside a field element is no part of it",
         xar("<file><name>a</name> stray <type>directory</type> text</file>"),
         {"a d p- [] id0 -"}},
        {"types and checksums are read without surrounding white space",
         xar("<file><name>d</name><type>\n directory </type></file>"),
         {"d d p- [] id0 -"}},
        {"an empty name",
         xar("<file><name>d</name><type>directory</type><file><name></name></file></file>"),
         {"!invalid table of contents: entry name \"\" in \"d\" is empty"}},
        {"a name of only a comment",
         xar("<file><name><!-- x --></name></file>"),
         {"!invalid table of contents: entry name \"\" is empty"}},
        {"an entry without a name",
         xar("<file id='6'></file>"),
         {"!invalid table of contents: entry name \"\" is empty"}},
        {"a negative size",
         xar("<file><name>a</name><data><offset>1</offset><length>2</length><size>-1</size></data></file>"),
         {"!invalid table of contents: entry \"a\" has a data size of \"-1\", which is not a decimal number below 2^64"}},
        {"an exponent as a length, named with its directory",
         xar("<file><name>d</name><type>directory</type><file><name>b</name><data><offset>1</offset>"
             "<length>1e9</length><size>3</size></data></file></file>"),
         {"!invalid table of contents: entry \"d/b\" has a data length of \"1e9\", which is not a decimal number below 2^64"}},
        {"a hexadecimal offset before the name",
         xar("<file><data><offset>0x5</offset><length>2</length><size>3</size></data><name>c</name></file>"),
         {"!invalid table of contents: entry \"c\" has a data offset of \"0x5\", which is not a decimal number below 2^64"}},
        {"a size of 2^64",
         xar("<file><name>d</name><data><offset>1</offset><length>2</length><size>18446744073709551616</size></data></file>"),
         {"!invalid table of contents: entry \"d\" has a data size of \"18446744073709551616\", which is not a decimal "
          "number below 2^64"}},
        {"an empty size",
         xar("<file><name>e</name><data><offset>1</offset><length>2</length><size/></data></file>"),
         {"!invalid table of contents: entry \"e\" has a data size of \"\", which is not a decimal number below 2^64"}},
        {"a size that is a NUL reference",
         xar("<file><name>b</name><data><offset>1</offset><length>2</length><size>&#0;</size></data></file>"),
         {"!invalid table of contents: entry \"b\" has a data size of \"&#0;\", which is not a decimal number below 2^64"}},
        {"a later unparsable value after a good one",
         xar("<file><name>a</name><data><offset>1</offset><length>2</length><size>3</size><size>x</size></data></file>"),
         {"!invalid table of contents: entry \"a\" has a data size of \"x\", which is not a decimal number below 2^64"}},
        {"numbers outside data are not read",
         xar("<file><name>a</name><ea><name>n</name><size>-1</size></ea><size>x</size></file>"),
         {"a f p- [] id0 -"}},
        {"a hard link without its link attribute",
         xar("<file id='4'><name>l</name><type>hardlink</type>" + kData + "</file>"),
         {"!invalid table of contents: hard link \"l\" has no link attribute naming \"original\" or the entry it shares "
          "data with"}},
        {"equal heap ranges are shared data",
         xar("<file><name>a</name>" + kData + "</file><file><name>b</name>" + kData + "</file>"),
         {"a f p- [] id0 (1,2,3,application/octet-stream)", "b f p- [] id0 (1,2,3,application/octet-stream)"}},
        {"adjacent and empty heap ranges",
         xar("<file><name>a</name><data><offset>0</offset><length>4</length><size>4</size></data></file><file><name>b"
             "</name><data><offset>4</offset><length>4</length><size>4</size></data></file><file><name>c</name><data>"
             "<offset>2</offset><length>0</length><size>0</size></data></file>"),
         {"a f p- [] id0 (0,4,4,application/octet-stream)", "b f p- [] id0 (4,4,4,application/octet-stream)",
          "c f p- [] id0 (2,0,0,application/octet-stream)"}},
        {"heap ranges that overlap",
         xar("<file><name>a</name><data><offset>0</offset><length>10</length><size>10</size></data></file><file><name>b"
             "</name><data><offset>0</offset><length>10</length><size>10</size></data></file><file><name>c</name><data>"
             "<offset>9</offset><length>4</length><size>4</size></data></file>"),
         {"!invalid table of contents: heap range of \"a\" (offset 0, length 10) overlaps that of \"c\" (offset 9, "
          "length 4)"}},
        {"a heap range inside another",
         xar("<file><name>a</name><data><offset>0</offset><length>10</length><size>10</size></data></file><file><name>b"
             "</name><data><offset>0</offset><length>3</length><size>3</size></data></file>"),
         {"!invalid table of contents: heap range of \"b\" (offset 0, length 3) overlaps that of \"a\" (offset 0, "
          "length 10)"}},
        {"the <name> of an extended attribute does not rename its file",
         xar("<file><name>hard.txt</name><type>file</type><ea><name>user.test</name><offset>9</offset>"
             "<length>9</length><size>9</size></ea>" +
             kData + "</file>"),
         {"hard.txt f p- [] id0 (1,2,3,application/octet-stream)"}},
        {"extended attribute of a directory before its children",
         xar("<file><name>ext</name><type>directory</type><ea><name>com.apple.quarantine</name></ea>"
             "<file><name>f</name></file></file>"),
         {"ext/f f p1 [] id0 -", "ext d p- [0] id0 -"}},
        {"checksums go to the data block, their text to no field",
         xar("<file><name>a</name><data><archived-checksum style='sha1'>aaaa</archived-checksum><offset>1</offset>"
             "<length>2</length><size>3</size><extracted-checksum>eeee</extracted-checksum></data></file>"),
         {"a f p- [] id0 (1,2,3,application/octet-stream)"}},
        {"hard links are files; FIFOs, devices, sockets and unknown types are special",
         xar("<file><name>h</name><type link='original'>hardlink</type></file><file><name>c</name><type>"
             "character special</type></file><file><name>b</name><type>block special</type></file><file><name>p"
             "</name><type>fifo</type></file><file><name>s</name><type>socket</type></file><file><name>w</name>"
             "<type>whiteout</type></file><file><name>f</name><type>file</type></file><file><name>n</name></file>"),
         {"h f p- [] id0 -", "c x p- [] id0 -", "b x p- [] id0 -", "p x p- [] id0 -", "s x p- [] id0 -",
          "w x p- [] id0 -", "f f p- [] id0 -", "n f p- [] id0 -"}},
        {"a hard link takes the data of the entry its link names, before or after it",
         xar("<file id='4'><name>early</name><type link='3'>hardlink</type></file><file id='3'><name>o</name>"
             "<type link='original'>hardlink</type>" +
             kData +
             "</file><file id='5'><name>d</name><type>directory"
             "</type><file id='6'><name>late</name><type link='3'>hardlink</type></file></file>"),
         {"early f p- [] id4 (1,2,3,application/octet-stream)", "o f p- [] id3 (1,2,3,application/octet-stream)",
          "d/late f p3 [] id6 (1,2,3,application/octet-stream)", "d d p- [2] id5 -"}},
        {"a hard link with data of its own keeps it",
         xar("<file id='3'><name>o</name><type link='original'>hardlink</type>" + kData +
             "</file><file id='4'>"
             "<name>l</name><type link='3'>hardlink</type><data><offset>7</offset><length>8</length><size>8</size>"
             "</data></file>"),
         {"o f p- [] id3 (1,2,3,application/octet-stream)", "l f p- [] id4 (7,8,8,application/octet-stream)"}},
        {"a hard link to a missing id",
         xar("<file id='4'><name>l</name><type link='9'>hardlink</type></file>"),
         {"!invalid table of contents: hard link \"l\" names id 9, which no entry has"}},
        {"a chain of hard links",
         xar("<file id='3'><name>o</name><type link='original'>hardlink</type>" + kData +
             "</file><file id='4'>"
             "<name>a</name><type link='3'>hardlink</type></file><file id='5'><name>b</name><type link='4'>hardlink"
             "</type></file>"),
         {"!invalid table of contents: hard link \"b\" names id 4, which is itself a link to another entry"}},
        {"a hard link to itself",
         xar("<file id='4'><name>l</name><type link='4'>hardlink</type></file>"),
         {"!invalid table of contents: hard link \"l\" names id 4, which is itself a link to another entry"}},
        {"a hard link to a directory",
         xar("<file id='2'><name>d</name><type>directory</type></file><file id='4'><name>l</name><type link='2'>"
             "hardlink</type></file>"),
         {"!invalid table of contents: hard link \"l\" names id 2, which is not a file but a directory"}},
        {"a hard link naming no id",
         xar("<file id='4'><name>l</name><type link='first'>hardlink</type></file>"),
         {"!invalid table of contents: hard link \"l\" names \"first\", which is neither \"original\" nor an entry id"}},
        {"a self-closing file element is no entry",
         xar("<file id='5'/><file id='6'><name>n</name></file>"),
         {"n f p- [] id6 -"}},
        {"prefixed names match nothing", xar("<x:file><name>a</name></x:file>"), {}},
        {"a byte order mark does not shift the self-closing test",
         "\xEF\xBB\xBF<?xml version='1.0'?><xar><toc><file id='5'/><file id='6' a='/>'><name>n</name></file></toc></xar>",
         {"n f p- [] id6 -"}},
        {"a type element nested below the file does not change its type",
         xar("<file><name>d</name><type>directory</type><ea><type>file</type></ea></file>"),
         {"d d p- [] id0 -"}},
        {"document type declarations define no entities",
         "<!DOCTYPE xar [<!ENTITY e 'expanded'>]><xar><toc><file><name>&e;</name></file></toc></xar>",
         {"!invalid table of contents: entry name \"&e;\" holds an undefined entity or character reference"}},
    };
}

// Holds no state of its own; each instance gets one DocumentCase as its parameter.
class DocumentTest : public ::testing::TestWithParam<DocumentCase> {};

// Post order: an enclosing directory's entry comes after all entries below it.
TEST_P(DocumentTest, entries_come_out_in_post_order) {
    auto files = pelm::toc::parse_toc_xml(GetParam().document);
    // A failure turns into the single line "!" plus its message, so success and failure cases are
    // checked by one comparison.
    const std::vector<std::string> got =
        files ? summaries(*files) : std::vector<std::string>{"!" + files.error().message()};
    EXPECT_EQ(got, GetParam().expected);
    // Every rejection in the table must be InvalidToc; documents that are not well-formed XML are
    // checked separately as XmlParse.
    if (!files) {
        EXPECT_EQ(files.error().kind, pelm::XarError::Kind::InvalidToc);
    }
}

// One test per case, labelled in output by PrintTo.
INSTANTIATE_TEST_SUITE_P(Toc, DocumentTest, ::testing::ValuesIn(document_cases()));

// A checksum outside <data> is dropped, one inside is kept, and white space around it is trimmed:
// " ext " becomes "ext".
TEST(Toc, checksum_texts_are_kept_only_inside_data) {
    auto files = pelm::toc::parse_toc_xml(
        xar("<file><name>a</name><archived-checksum>out</archived-checksum><data><archived-checksum>arch"
            "</archived-checksum><extracted-checksum> ext </extracted-checksum><offset>1</offset><length>2</length>"
            "<size>3</size></data></file>"));
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    ASSERT_TRUE((*files)[0].data);
    EXPECT_EQ((*files)[0].data->archived_checksum, "arch");
    EXPECT_EQ((*files)[0].data->extracted_checksum, "ext");
}

// The three documents leave a file element unclosed, end a file element never started, and give an
// attribute no value.
TEST(Toc, ill_formed_documents_are_xml_errors) {
    for (const char* doc : {"<xar><toc><file></toc></xar>", "<xar><toc></file></toc></xar>",
                            "<xar><toc><file a=>"
                            "</file></toc></xar>"}) {
        auto files = pelm::toc::parse_toc_xml(doc);
        ASSERT_FALSE(files) << doc;
        EXPECT_EQ(files.error().kind, pelm::XarError::Kind::XmlParse);
        // The message nests the XML layer's "XML error: " text under "XML parse error: ".
        EXPECT_TRUE(files.error().message().starts_with("XML parse error: XML error: ")) << files.error().message();
    }
}

TEST(Toc, nesting_and_markup_are_bounded) {
    std::string deep;
    // The <= runs kMaxFileDepth + 1 times, one level past the limit, which the message states as
    // 1024.
    for (std::size_t i = 0; i <= pelm::toc::kMaxFileDepth; ++i) deep += "<file><name>a</name>";
    for (std::size_t i = 0; i <= pelm::toc::kMaxFileDepth; ++i) deep += "</file>";
    auto nested = pelm::toc::parse_toc_xml(xar(deep));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message(), "XML parse error: XML error: file elements nested deeper than 1024 levels");

    std::string many = "<xar><toc>";
    // With the enclosing xar and toc elements, the document holds more than kMaxTocMarkup
    // elements.
    for (std::size_t i = 0; i < pelm::toc::kMaxTocMarkup; ++i) many += "<a/>";
    many += "</toc></xar>";
    auto flat = pelm::toc::parse_toc_xml(many);
    ASSERT_FALSE(flat);
    // Only the kind is checked; the message for this limit is left open.
    EXPECT_EQ(flat.error().kind, pelm::XarError::Kind::XmlParse);
}

TEST(Toc, stored_paths_are_bounded_in_total) {
    // A 1 MiB directory name repeated in 100 children's paths: 100 MiB of paths from a 1 MiB document.
    std::string children;
    for (int i = 0; i < 100; ++i) children += "<file><name>c</name></file>";
    // The name is 1 << 20 = 1048576 bytes, and each of the 100 child paths repeats it plus "/c".
    // That is about 100 MiB of paths from a document of about 1 MiB, above the 67108864-byte (64
    // MiB) total in the message.
    const std::string doc = xar("<file><name>" + std::string(1u << 20, 'n') + "</name>" + children + "</file>");
    auto files = pelm::toc::parse_toc_xml(doc);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "XML parse error: XML error: entry paths exceed 67108864 bytes in total");
}

TEST(Toc, find_by_path_trims_slashes_and_returns_the_first_match) {
    // In post order the entries are a/b id 2, a id 1, a/b id 4, a id 3, so the first match for
    // "a/b" is id 2 and for "a" is id 1.
    auto files = pelm::toc::parse_toc_xml(
        xar("<file id='1'><name>a</name><type>directory</type><file id='2'><name>b</name></file></file>"
            "<file id='3'><name>a</name><file id='4'><name>b</name></file></file>"));
    ASSERT_TRUE(files);
    const XarFile* first = pelm::toc::find_by_path(*files, "a/b");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 2u);
    // Leading and trailing slashes, several of each, are trimmed, and the very same entry comes
    // back.
    EXPECT_EQ(pelm::toc::find_by_path(*files, "///a/b//"), first);
    EXPECT_EQ(pelm::toc::find_by_path(*files, "a")->id, 1u);
    // An empty path matches nothing; the next lines show matching is case-sensitive and "."
    // segments are not resolved.
    EXPECT_EQ(pelm::toc::find_by_path(*files, ""), nullptr);
    EXPECT_EQ(pelm::toc::find_by_path(*files, "A/B"), nullptr);
    EXPECT_EQ(pelm::toc::find_by_path(*files, "a/./b"), nullptr);
}

// ---- header and the compressed table of contents ----

struct HeaderCase {
    // One archive file and the error that opening it must report.
    const char* name;
    Bytes file;
    std::string expected;  // "ok" or the error's display text
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::vector<HeaderCase> header_cases() {
    // A 28-byte header, the compressed empty document and no heap, so the compressed document is
    // the file's last bytes.
    const Bytes good = make_xar({.toc = xar("")});
    Bytes wrong = good;
    wrong[0] = 'A', wrong[1] = 'B', wrong[2] = 'C', wrong[3] = 'D';
    Bytes short_toc = good;
    // With no heap, the byte removed is the compressed document's last, while the header still
    // declares the full length.
    short_toc.pop_back();
    Bytes corrupt = good;
    corrupt[28] ^= 0xFF;  // the zlib header byte
    // The header declares 64 bytes, but the file ends at 40.
    Bytes header64_cut = make_xar({.toc = xar(""), .header_size = 64});
    header64_cut.resize(40);
    Bytes truncated_stream = good;
    // Lowering the declared length by 4 as well as dropping 4 bytes keeps the file long enough to
    // read, so only inflation can notice that the stream has no end.
    common::put_be64(truncated_stream, 8, common::be64(good, 8) - 4);  // without the Adler-32 trailer
    truncated_stream.resize(truncated_stream.size() - 4);
    // Reads that run off the end all report "failed to fill whole buffer". A header size below 28
    // is refused before any further read. A 5000-space document declared as 100 bytes stops
    // inflating at the declared length, while a declared length of 2^62 over a tiny document still
    // opens.
    return {
        {"empty source", {}, "I/O error: failed to fill whole buffer"},
        {"three bytes", {'x', 'a', 'r'}, "I/O error: failed to fill whole buffer"},
        {"wrong magic", wrong, "invalid XAR magic: 0x41424344 (expected 0x78617221)"},
        {"short fixed header", Bytes(good.begin(), good.begin() + 20), "I/O error: failed to fill whole buffer"},
        {"declared header bytes missing", header64_cut, "I/O error: failed to fill whole buffer"},
        // Counted from 20, the heap would begin eight bytes early, inside the compressed document.
        {"header size below the fixed fields", make_xar({.toc = xar(""), .header_size = 20}),
         "invalid XAR header: header size 20 is smaller than the 28 fixed bytes"},
        {"header size zero", make_xar({.toc = xar(""), .header_size = 0}),
         "invalid XAR header: header size 0 is smaller than the 28 fixed bytes"},
        {"compressed toc shorter than declared", short_toc, "I/O error: failed to fill whole buffer"},
        {"corrupt toc stream", corrupt, "decompression failed: TOC zlib: incorrect header check"},
        {"toc stream without its end", truncated_stream,
         "decompression failed: TOC zlib: stream ends before its end marker"},
        {"toc inflating past its declared length",
         make_xar({.toc = xar(std::string(5000, ' ')), .toc_length_uncompressed = 100}),
         "decompression failed: TOC zlib: document inflates past its declared length of 100 bytes"},
        {"declared length far above the document is fine",
         make_xar({.toc = xar(""), .toc_length_uncompressed = 1ull << 62}), "ok"},
        {"ill-formed document", make_xar({.toc = "<xar><toc></xar>"}), "XML parse error"},
    };
}

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// Expected texts are prefixes, so "XML parse error" covers whatever the XML layer appends.
TEST_P(HeaderTest, opening_fails_with_the_named_error) {
    auto a = try_open(GetParam().file);
    const std::string got = a ? "ok" : a.error().message();
    EXPECT_TRUE(got.starts_with(GetParam().expected)) << got;
}

INSTANTIATE_TEST_SUITE_P(Header, HeaderTest, ::testing::ValuesIn(header_cases()));

// The same heap follows a 28-byte and a 64-byte header, the latter with 36 zero bytes. Reading
// "heap!" back at heap offset 0 therefore shows the heap begins at header_size plus the compressed
// document length. Checksum value 9 is kept raw with kind Unknown.
TEST(Header, fields_are_kept_and_the_heap_follows_the_declared_header) {
    XarBuilder b;
    // The only entry, stored at heap offset 0 with length 5 and declared size 5.
    const std::string files = b.file("f", "heap!");
    for (std::uint16_t header_size : {28, 64}) {
        Bytes file =
            make_xar({.toc = toc_document(files), .heap = b.heap, .header_size = header_size, .checksum_alg = 9});
        auto a = try_open(file);
        ASSERT_TRUE(a) << header_size << ": " << a.error().message();
        const std::uint64_t toc_c = a->header().toc_length_compressed;
        EXPECT_EQ(a->header().header_size, header_size);
        EXPECT_EQ(a->header().version, 1);
        EXPECT_EQ(a->header().checksum_alg.kind, pelm::ChecksumAlgorithm::Kind::Unknown);
        EXPECT_EQ(a->header().checksum_alg.raw, 9u);
        EXPECT_EQ(a->heap_start(), header_size + toc_c);
        ASSERT_EQ(a->files().size(), 1u);
        auto data = a->read_file(a->files()[0]);
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_EQ(*data, bytes_of("heap!"));
    }
}

// Raw values 0 to 3 map to named kinds; 4, like the 9 above, maps to Unknown.
TEST(Header, checksum_algorithms_by_value) {
    using K = pelm::ChecksumAlgorithm::Kind;
    EXPECT_EQ(pelm::ChecksumAlgorithm::from_raw(0).kind, K::None);
    EXPECT_EQ(pelm::ChecksumAlgorithm::from_raw(1).kind, K::Sha1);
    EXPECT_EQ(pelm::ChecksumAlgorithm::from_raw(2).kind, K::Md5);
    EXPECT_EQ(pelm::ChecksumAlgorithm::from_raw(3).kind, K::Other);
    EXPECT_EQ(pelm::ChecksumAlgorithm::from_raw(4).kind, K::Unknown);
}

}  // namespace
