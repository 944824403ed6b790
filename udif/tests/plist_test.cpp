// The property-list reader: one disk-image plist in its three forms, the real plists of the sample images,
// and the hostile inputs a disk image can carry in its plist.

#include "udif/plist.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using udif::plist::Value;

// Views the text's bytes as unsigned bytes without copying, so the span borrows the string_view's
// storage and must not outlive the text it was made from.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One line per tree, so that two trees compare as text and a difference shows where it is.
std::string dump(const Value& v) {
    // Escapes a double quote or backslash with a backslash and writes each control byte and DEL as
    // \x and two hex digits, so "a\r\nb" with its CR kept would print as "a\x0d\x0ab". Bytes from
    // 0x80 up pass through unchanged, which keeps UTF-8 text readable in the expected strings.
    const auto quote = [](std::string_view s) {
        std::string out = "\"";
        for (const char c : s) {
            // The cast to unsigned char matters: with a signed char, a UTF-8 lead byte such as
            // 0xC3 would be negative, would pass the u < 0x20 test and would be escaped as if it
            // were a control byte.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') out += fmt::format("\\{}", c);
            else if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
            else out += c;
        }
        return out + "\"";
    };
    // Each branch gives one type's text form; the expected strings in the tests below are written
    // in exactly this form, so changing any branch means rewriting those strings.
    switch (v.type) {
        case Value::Type::String: return quote(v.string);
        case Value::Type::Data: {
            std::string out = "<";
            // Data prints as lowercase hex pairs with no separators, for example the bytes 4d 61
            // 6e 4d as <4d616e4d>.
            for (const auto b : v.data) out += fmt::format("{:02x}", b);
            return out + ">";
        }
        // The tests expect 18446744073709551615 to print as -1, so an integer that only fits
        // unsigned is stored as its 64-bit pattern and printed as signed.
        case Value::Type::Integer: return fmt::format("{}", v.integer);
        // The "real " prefix keeps the real 1.0 apart from the integer 1 in the text; fmt prints
        // the shortest form that reads back, such as 1e+300 or inf.
        case Value::Type::Real: return fmt::format("real {}", v.real);
        case Value::Type::Boolean: return v.boolean ? "true" : "false";
        // Both the date's text and its numeric value are printed. The tests show the number is
        // seconds from 2001-01-01T00:00:00Z: 1999-12-31T23:59:59Z is one second before the 366
        // days of 2000, so 366 * 86400 + 1 gives -31622401.
        case Value::Type::Date: return fmt::format("date {} {}", v.string, v.real);
        case Value::Type::Array: {
            std::string out = "[";
            // Recurses once per nesting level; dump sets no depth limit of its own, and the trees
            // it sees are held to 256 levels by the parser.
            for (std::size_t i = 0; i < v.array.size(); ++i) out += (i ? ", " : "") + dump(v.array[i]);
            return out + "]";
        }
        case Value::Type::Dictionary: {
            std::string out = "{";
            for (std::size_t i = 0; i < v.dictionary.size(); ++i)
                out += (i ? ", " : "") + v.dictionary[i].first + ": " + dump(v.dictionary[i].second);
            return out + "}";
        }
    }
    // Reached only if type holds a value that none of the cases above names.
    return "?";
}

// Folds both outcomes into one string, with errors prefixed "error: ", so a single equality or
// prefix check covers a successful tree and a rejected input alike.
std::string parse_dump(std::span<const std::uint8_t> bytes) {
    auto parsed = udif::plist::parse(bytes);
    if (!parsed) return "error: " + parsed.error();
    return dump(*parsed);
}

// ---- a small "bplist00" writer for hand-made objects ----

void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned width) {
    // Writes the low `width` bytes of value, most significant first; `i-- > 0` counts i from
    // width-1 down to 0 without an unsigned wrap. Higher bytes are dropped, so put_be(out, 0x1234,
    // 1) appends only 0x34.
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Big-endian bytes as a fresh vector, for use as a part in cat.
std::vector<std::uint8_t> be(std::uint64_t value, unsigned width) {
    std::vector<std::uint8_t> out;
    put_be(out, value, width);
    return out;
}

// Joins the parts in the order given, so an object can be spelled as a marker followed by its
// fields.
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Object 0 is the top object unless `top` says otherwise.
struct Bplist {
    // Each entry is the already encoded bytes of one object, and its index is the number other
    // objects use to refer to it. Nothing here checks the encoding, so a test can place any
    // malformed object.
    std::vector<std::vector<std::uint8_t>> objects;
    // Stored in the trailer only. References inside container objects are written by hand and must
    // already use this width; the 2-byte-reference case spells its dictionary as {0xD1, 0, 1, 0,
    // 2}.
    unsigned ref_size = 1;
    // Width of each offset-table entry; an offset too large for it is cut down to its low bytes by
    // put_be.
    unsigned offset_size = 4;
    // Index written into the trailer as the top object; it is not checked against the object
    // count, so a test can point it anywhere.
    std::uint64_t top = 0;

    // Lays out the 8-byte magic, the objects back to back, the offset table, then a 32-byte
    // trailer of 6 zero bytes, the offset size, the reference size and three 8-byte fields: object
    // count, top object and table offset.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        for (const auto& object : objects) {
            // Offsets are absolute file positions taken before each object is appended, so object
            // 0 always sits at 8, just after the magic.
            offsets.push_back(out.size());
            out.insert(out.end(), object.begin(), object.end());
        }
        // The table begins right after the last object, and this position becomes the trailer's
        // final field.
        const std::uint64_t table = out.size();
        for (const auto offset : offsets) put_be(out, offset, offset_size);
        // The six leading trailer bytes are left zero.
        out.insert(out.end(), 6, 0);
        out.push_back(static_cast<std::uint8_t>(offset_size));
        out.push_back(static_cast<std::uint8_t>(ref_size));
        put_be(out, objects.size(), 8);
        put_be(out, top, 8);
        put_be(out, table, 8);
        return out;
    }
};

// Trailer fields, as offsets from the end of the file.
constexpr std::size_t kTrailerOffsetSize = 26, kTrailerRefSize = 25, kTrailerObjectCount = 24, kTrailerTopObject = 16,
                      kTrailerTableOffset = 8;

// Takes the file by value and returns the changed copy, so each case can patch the same valid
// file. Writes `width` bytes big-endian starting `from_end` bytes before the end; with the trailer
// layout above, patched(valid, 26, 9, 1) sets the offset-size byte to 9.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> file, std::size_t from_end, std::uint64_t value,
                                  unsigned width) {
    // Byte i takes bits 8 * (width - 1 - i) and up, the same big-endian order that put_be uses.
    for (unsigned i = 0; i < width; ++i)
        file[file.size() - from_end + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    return file;
}

// ---- nesting in each form ----

enum class Form { Xml, Binary, Ascii };

// Builds `depth` arrays each holding only the next one, the innermost empty, so walking element 0
// from the top meets exactly `depth` arrays. The binary form always yields at least one array,
// even for a depth of 0.
std::vector<std::uint8_t> nested_arrays(Form form, std::size_t depth) {
    std::string text;
    switch (form) {
        case Form::Xml:
            text = "<plist>";
            for (std::size_t i = 0; i < depth; ++i) text += "<array>";
            for (std::size_t i = 0; i < depth; ++i) text += "</array>";
            text += "</plist>";
            break;
        case Form::Ascii:
            text.assign(depth, '(');
            text.append(depth, ')');
            break;
        case Form::Binary: {
            // 4-byte references let an index reach 100'000; with 1-byte references no index past
            // 255 could be written, and the 257-level case would already be out of reach.
            Bplist plist{.ref_size = 4};
            // Object i is a one-element array (marker 0xA1) whose single reference names object i
            // + 1, so the chain runs from object 0, the top, down to the last object.
            for (std::size_t i = 0; i + 1 < depth; ++i) plist.objects.push_back(cat({{0xA1}, be(i + 1, 4)}));
            // The last object is the empty array that ends the chain.
            plist.objects.push_back({0xA0});
            return plist.bytes();
        }
    }
    // Both text forms hand back the string's bytes with no terminator.
    return {text.begin(), text.end()};
}

// ---- fixtures written by Python's plistlib (an independent writer) ----

constexpr std::string_view kDiskImageXml = R"plist(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>resource-fork</key>
	<dict>
		<key>blkx</key>
		<array>
			<dict>
				<key>Attributes</key>
				<string>0x0050</string>
				<key>CFName</key>
				<string>Protective Master Boot Record (MBR : 0)</string>
				<key>Data</key>
				<data>
				bWlzaAAAAAEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY
				GRobHB0eHyAhIiMkJSYn
				</data>
				<key>ID</key>
				<string>-1</string>
				<key>Name</key>
				<string>Protective Master Boot Record (MBR : 0)</string>
			</dict>
			<dict>
				<key>Attributes</key>
				<string>0x0050</string>
				<key>CFName</key>
				<string>disk image (Apple_HFS : 4)</string>
				<key>Data</key>
				<data>
				AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g
				ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BB
				QkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFi
				Y2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKD
				hIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOk
				paanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TF
				xsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm
				5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/wABAgMEBQYH
				CAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico
				KSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJ
				SktMTU5PUFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlq
				a2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4SFhoeIiYqL
				jI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqus
				ra6vsLGys7S1tre4ubq7vL2+v8DBwsPExcbHyMnKy8zN
				zs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ufo6err7O3u
				7/Dx8vP09fb3+Pn6+/z9/v8=
				</data>
				<key>ID</key>
				<string>4</string>
				<key>Name</key>
				<string>disk image (Apple_HFS : 4)</string>
			</dict>
			<dict>
				<key>Attributes</key>
				<string>0x0050</string>
				<key>CFName</key>
				<string>Café &amp; &lt;Disk&gt; 💾</string>
				<key>Data</key>
				<data>
				</data>
				<key>ID</key>
				<string>+5</string>
				<key>Name</key>
				<string>Café &amp; &lt;Disk&gt; 💾</string>
			</dict>
		</array>
		<key>plst</key>
		<array>
			<dict>
				<key>Attributes</key>
				<string>0x0050</string>
				<key>Data</key>
				<data>
				AAAAAAAAAAAAAAAAAAAAAA==
				</data>
				<key>ID</key>
				<string>0</string>
				<key>Name</key>
				<string></string>
			</dict>
		</array>
	</dict>
</dict>
</plist>
)plist";
// The same tree as kDiskImageXml in the binary form; the first test requires its dump to equal the
// XML dump exactly, so the two fixtures have to change together.
const std::vector<std::uint8_t> kDiskImageBinary = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x5d, 0x72, 0x65, 0x73, 0x6f, 0x75, 0x72, 0x63,
    0x65, 0x2d, 0x66, 0x6f, 0x72, 0x6b, 0xd2, 0x03, 0x04, 0x05, 0x18, 0x54, 0x62, 0x6c, 0x6b, 0x78, 0x54, 0x70, 0x6c,
    0x73, 0x74, 0xa3, 0x06, 0x10, 0x14, 0xd5, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x0d, 0x5a, 0x41,
    0x74, 0x74, 0x72, 0x69, 0x62, 0x75, 0x74, 0x65, 0x73, 0x56, 0x43, 0x46, 0x4e, 0x61, 0x6d, 0x65, 0x54, 0x44, 0x61,
    0x74, 0x61, 0x52, 0x49, 0x44, 0x54, 0x4e, 0x61, 0x6d, 0x65, 0x56, 0x30, 0x78, 0x30, 0x30, 0x35, 0x30, 0x5f, 0x10,
    0x27, 0x50, 0x72, 0x6f, 0x74, 0x65, 0x63, 0x74, 0x69, 0x76, 0x65, 0x20, 0x4d, 0x61, 0x73, 0x74, 0x65, 0x72, 0x20,
    0x42, 0x6f, 0x6f, 0x74, 0x20, 0x52, 0x65, 0x63, 0x6f, 0x72, 0x64, 0x20, 0x28, 0x4d, 0x42, 0x52, 0x20, 0x3a, 0x20,
    0x30, 0x29, 0x4f, 0x10, 0x30, 0x6d, 0x69, 0x73, 0x68, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
    0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
    0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x52, 0x2d, 0x31, 0xd5,
    0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x11, 0x12, 0x13, 0x11, 0x5f, 0x10, 0x1a, 0x64, 0x69, 0x73, 0x6b, 0x20, 0x69,
    0x6d, 0x61, 0x67, 0x65, 0x20, 0x28, 0x41, 0x70, 0x70, 0x6c, 0x65, 0x5f, 0x48, 0x46, 0x53, 0x20, 0x3a, 0x20, 0x34,
    0x29, 0x4f, 0x11, 0x02, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
    0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20,
    0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33,
    0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
    0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c,
    0x6d, 0x6e, 0x6f, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x90, 0x91, 0x92,
    0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8,
    0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb,
    0xcc, 0xcd, 0xce, 0xcf, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde,
    0xdf, 0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04,
    0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a,
    0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d,
    0x3e, 0x3f, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50,
    0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x61, 0x62, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c,
    0x9d, 0x9e, 0x9f, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xc0, 0xc1, 0xc2,
    0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5,
    0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb,
    0xfc, 0xfd, 0xfe, 0xff, 0x51, 0x34, 0xd5, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x15, 0x16, 0x17, 0x15, 0x6f, 0x10,
    0x10, 0x00, 0x43, 0x00, 0x61, 0x00, 0x66, 0x00, 0xe9, 0x00, 0x20, 0x00, 0x26, 0x00, 0x20, 0x00, 0x3c, 0x00, 0x44,
    0x00, 0x69, 0x00, 0x73, 0x00, 0x6b, 0x00, 0x3e, 0x00, 0x20, 0xd8, 0x3d, 0xdc, 0xbe, 0x40, 0x52, 0x2b, 0x35, 0xa1,
    0x19, 0xd4, 0x07, 0x09, 0x0a, 0x0b, 0x0c, 0x1a, 0x1b, 0x1c, 0x4f, 0x10, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x51, 0x30, 0x50, 0x00, 0x08, 0x00, 0x0b, 0x00, 0x19,
    0x00, 0x1e, 0x00, 0x23, 0x00, 0x28, 0x00, 0x2c, 0x00, 0x37, 0x00, 0x42, 0x00, 0x49, 0x00, 0x4e, 0x00, 0x51, 0x00,
    0x56, 0x00, 0x5d, 0x00, 0x87, 0x00, 0xba, 0x00, 0xbd, 0x00, 0xc8, 0x00, 0xe5, 0x02, 0xe9, 0x02, 0xeb, 0x02, 0xf6,
    0x03, 0x19, 0x03, 0x1a, 0x03, 0x1d, 0x03, 0x1f, 0x03, 0x28, 0x03, 0x3b, 0x03, 0x3d, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x3e,
};
// Exercises the integer sizes at each byte-width boundary, signed and unsigned extremes, reals,
// booleans, dates on both sides of 2001, empty containers and strings, nesting and non-ASCII text.
constexpr std::string_view kTypedXml = R"plist(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>zero</key>
	<integer>0</integer>
	<key>small</key>
	<integer>1</integer>
	<key>byte</key>
	<integer>255</integer>
	<key>short</key>
	<integer>256</integer>
	<key>u16</key>
	<integer>65535</integer>
	<key>u32</key>
	<integer>65536</integer>
	<key>big</key>
	<integer>4294967296</integer>
	<key>neg</key>
	<integer>-1</integer>
	<key>min</key>
	<integer>-9223372036854775808</integer>
	<key>max</key>
	<integer>9223372036854775807</integer>
	<key>umax</key>
	<integer>18446744073709551615</integer>
	<key>half</key>
	<real>1.5</real>
	<key>quarter</key>
	<real>-0.25</real>
	<key>huge</key>
	<real>1e+300</real>
	<key>yes</key>
	<true/>
	<key>no</key>
	<false/>
	<key>when</key>
	<date>2024-02-29T12:34:56Z</date>
	<key>before</key>
	<date>1999-12-31T23:59:59Z</date>
	<key>empty_array</key>
	<array/>
	<key>empty_dict</key>
	<dict/>
	<key>empty_data</key>
	<data>
	</data>
	<key>empty_string</key>
	<string></string>
	<key>nested</key>
	<array>
		<array>
			<array>
				<string>deep</string>
			</array>
		</array>
	</array>
	<key>utf16</key>
	<string>é中</string>
</dict>
</plist>
)plist";
// The binary encoding of kTypedXml; it is checked only through its dump against the expected text
// in the test below.
const std::vector<std::uint8_t> kTypedBinary = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xdf, 0x10, 0x18, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
    0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
    0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e,
    0x2f, 0x33, 0x54, 0x7a, 0x65, 0x72, 0x6f, 0x55, 0x73, 0x6d, 0x61, 0x6c, 0x6c, 0x54, 0x62, 0x79, 0x74, 0x65, 0x55,
    0x73, 0x68, 0x6f, 0x72, 0x74, 0x53, 0x75, 0x31, 0x36, 0x53, 0x75, 0x33, 0x32, 0x53, 0x62, 0x69, 0x67, 0x53, 0x6e,
    0x65, 0x67, 0x53, 0x6d, 0x69, 0x6e, 0x53, 0x6d, 0x61, 0x78, 0x54, 0x75, 0x6d, 0x61, 0x78, 0x54, 0x68, 0x61, 0x6c,
    0x66, 0x57, 0x71, 0x75, 0x61, 0x72, 0x74, 0x65, 0x72, 0x54, 0x68, 0x75, 0x67, 0x65, 0x53, 0x79, 0x65, 0x73, 0x52,
    0x6e, 0x6f, 0x54, 0x77, 0x68, 0x65, 0x6e, 0x56, 0x62, 0x65, 0x66, 0x6f, 0x72, 0x65, 0x5b, 0x65, 0x6d, 0x70, 0x74,
    0x79, 0x5f, 0x61, 0x72, 0x72, 0x61, 0x79, 0x5a, 0x65, 0x6d, 0x70, 0x74, 0x79, 0x5f, 0x64, 0x69, 0x63, 0x74, 0x5a,
    0x65, 0x6d, 0x70, 0x74, 0x79, 0x5f, 0x64, 0x61, 0x74, 0x61, 0x5c, 0x65, 0x6d, 0x70, 0x74, 0x79, 0x5f, 0x73, 0x74,
    0x72, 0x69, 0x6e, 0x67, 0x56, 0x6e, 0x65, 0x73, 0x74, 0x65, 0x64, 0x55, 0x75, 0x74, 0x66, 0x31, 0x36, 0x10, 0x00,
    0x10, 0x01, 0x10, 0xff, 0x11, 0x01, 0x00, 0x11, 0xff, 0xff, 0x12, 0x00, 0x01, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x13, 0x80, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x13, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x23, 0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x23, 0xbf, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x7e, 0x37, 0xe4, 0x3c, 0x88, 0x00, 0x75, 0x9c,
    0x09, 0x08, 0x33, 0x41, 0xc5, 0xc8, 0x58, 0xb8, 0x00, 0x00, 0x00, 0x33, 0xc1, 0x7e, 0x28, 0x50, 0x10, 0x00, 0x00,
    0x00, 0xa0, 0xd0, 0x40, 0x50, 0xa1, 0x30, 0xa1, 0x31, 0xa1, 0x32, 0x54, 0x64, 0x65, 0x65, 0x70, 0x62, 0x00, 0xe9,
    0x4e, 0x2d, 0x00, 0x08, 0x00, 0x3b, 0x00, 0x40, 0x00, 0x46, 0x00, 0x4b, 0x00, 0x51, 0x00, 0x55, 0x00, 0x59, 0x00,
    0x5d, 0x00, 0x61, 0x00, 0x65, 0x00, 0x69, 0x00, 0x6e, 0x00, 0x73, 0x00, 0x7b, 0x00, 0x80, 0x00, 0x84, 0x00, 0x87,
    0x00, 0x8c, 0x00, 0x93, 0x00, 0x9f, 0x00, 0xaa, 0x00, 0xb5, 0x00, 0xc2, 0x00, 0xc9, 0x00, 0xcf, 0x00, 0xd1, 0x00,
    0xd3, 0x00, 0xd5, 0x00, 0xd8, 0x00, 0xdb, 0x00, 0xe0, 0x00, 0xe9, 0x00, 0xf2, 0x00, 0xfb, 0x01, 0x04, 0x01, 0x15,
    0x01, 0x1e, 0x01, 0x27, 0x01, 0x30, 0x01, 0x31, 0x01, 0x32, 0x01, 0x3b, 0x01, 0x44, 0x01, 0x45, 0x01, 0x46, 0x01,
    0x47, 0x01, 0x48, 0x01, 0x4a, 0x01, 0x4c, 0x01, 0x4e, 0x01, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x58,
};
// The same tree in the OpenStep form, written by hand: bare and quoted strings, escapes that spell the
// same text in other ways, comments, and the optional separators.
constexpr std::string_view kDiskImageAscii = R"plist(// disk image partition map
{
    "resource-fork" = {
        blkx = (
            {
                Attributes = 0x0050;
                CFName = "Protective Master Boot Record (MBR : 0)";
                Data = <6d697368 00000001 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617
                        18191a1b 1c1d1e1f 20212223 24252627>;
                ID = -1;
                Name = "Protective Master Boot Record (MBR : 0)";
            },
            {
                Attributes = 0x0050; CFName = 'disk image (Apple_HFS : 4)';
                Data = <
                    00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627
                    28292a2b 2c2d2e2f 30313233 34353637 38393a3b 3c3d3e3f 40414243 44454647 48494a4b 4c4d4e4f
                    50515253 54555657 58595a5b 5c5d5e5f 60616263 64656667 68696a6b 6c6d6e6f 70717273 74757677
                    78797a7b 7c7d7e7f 80818283 84858687 88898a8b 8c8d8e8f 90919293 94959697 98999a9b 9c9d9e9f
                    a0a1a2a3 a4a5a6a7 a8a9aaab acadaeaf b0b1b2b3 b4b5b6b7 b8b9babb bcbdbebf c0c1c2c3 c4c5c6c7
                    c8c9cacb cccdcecf d0d1d2d3 d4d5d6d7 d8d9dadb dcdddedf e0e1e2e3 e4e5e6e7 e8e9eaeb ecedeeef
                    f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617
                    18191a1b 1c1d1e1f 20212223 24252627 28292a2b 2c2d2e2f 30313233 34353637 38393a3b 3c3d3e3f
                    40414243 44454647 48494a4b 4c4d4e4f 50515253 54555657 58595a5b 5c5d5e5f 60616263 64656667
                    68696a6b 6c6d6e6f 70717273 74757677 78797a7b 7c7d7e7f 80818283 84858687 88898a8b 8c8d8e8f
                    90919293 94959697 98999a9b 9c9d9e9f a0a1a2a3 a4a5a6a7 a8a9aaab acadaeaf b0b1b2b3 b4b5b6b7
                    b8b9babb bcbdbebf c0c1c2c3 c4c5c6c7 c8c9cacb cccdcecf d0d1d2d3 d4d5d6d7 d8d9dadb dcdddedf
                    e0e1e2e3 e4e5e6e7 e8e9eaeb ecedeeef f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff
                >;
                ID = 4; Name = "disk image (Apple_HFS : 4)"
            },
            /* octal and \U escapes, a surrogate pair */
            {
                Attributes = "0x0050";
                CFName = "Caf\351 & <Disk> \UD83D\UDCBE";
                Data = < >;
                ID = +5;
                Name = "Caf\U00e9 & <Disk> \ud83d\udcbe";
            },
        );
        plst = ({Attributes = 0x0050; Data = <0000000000000000 00000000 000000 00>; ID = 0; Name = "";});
    };
}
)plist";

// The XML dump serves as the reference, and the binary and OpenStep dumps must match it character
// for character, so any difference in a string, a byte or the order of keys fails here.
TEST(PlistForms, disk_image_plist_reads_the_same_in_all_three_forms) {
    const std::string xml = parse_dump(bytes_of(kDiskImageXml));
    EXPECT_EQ(parse_dump(kDiskImageBinary), xml);
    // The OpenStep text writes Attributes = 0x0050 and ID = -1 bare, while the XML holds strings;
    // since the dumps must match, bare words have to come back as strings, not numbers. Its plst
    // data of 8, 4, 3 and 1 bytes in uneven hex groups must also join into the same 16 zero bytes.
    EXPECT_EQ(parse_dump(bytes_of(kDiskImageAscii)), xml);

    auto root = udif::plist::parse(bytes_of(kDiskImageXml));
    ASSERT_TRUE(root) << root.error();
    const Value* fork = root->find("resource-fork");
    ASSERT_NE(fork, nullptr);
    const Value* blkx = fork->find("blkx");
    ASSERT_NE(blkx, nullptr);
    ASSERT_EQ(blkx->type, Value::Type::Array);
    ASSERT_EQ(blkx->array.size(), 3u);
    // The ID keeps its text "-1"; nothing turns string values into numbers.
    EXPECT_EQ(blkx->array[0].find("ID")->string, "-1");
    std::vector<std::uint8_t> ramp;
    // i wraps modulo 256 through the cast, so the 512 bytes run 0 to 255 twice.
    for (int i = 0; i < 512; ++i) ramp.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(blkx->array[1].find("Data")->data, ramp);
    // The OpenStep form writes this name with an octal escape and a \U surrogate pair, so passing
    // means the pair was joined into one 4-byte UTF-8 sequence, not two replacement characters.
    EXPECT_EQ(blkx->array[2].find("Name")->string, "Caf\xC3\xA9 & <Disk> \xF0\x9F\x92\xBE");
    // Data made only of blanks, like "< >" in the OpenStep form, decodes to no bytes.
    EXPECT_TRUE(blkx->array[2].find("Data")->data.empty());
    // at(0) throws if plst is empty, where indexing would read past the end.
    EXPECT_EQ(fork->find("plst")->array.at(0).find("Data")->data, std::vector<std::uint8_t>(16, 0));
}

// Worked date: 2001-01-01 to 2024-02-29 spans 23 years with 5 leap days, 8400 days, plus 59 days
// into 2024, 8459 days in all; 8459 * 86400 + 45296 seconds for 12:34:56 gives 730902896. umax
// dumps as -1 for the reason given in dump.
TEST(PlistForms, typed_values_read_the_same_from_xml_and_binary) {
    const std::string expected =
        "{zero: 0, small: 1, byte: 255, short: 256, u16: 65535, u32: 65536, big: 4294967296, neg: -1, "
        "min: -9223372036854775808, max: 9223372036854775807, umax: -1, half: real 1.5, quarter: real -0.25, "
        "huge: real 1e+300, yes: true, no: false, when: date 2024-02-29T12:34:56Z 730902896, "
        "before: date 1999-12-31T23:59:59Z -31622401, empty_array: [], empty_dict: {}, empty_data: <>, "
        "empty_string: \"\", nested: [[[\"deep\"]]], utf16: \"\xC3\xA9\xE4\xB8\xAD\"}";
    // The XML and binary fixtures must both give this exact text, so the two forms agree on every
    // integer width, real and date.
    EXPECT_EQ(parse_dump(bytes_of(kTypedXml)), expected);
    EXPECT_EQ(parse_dump(kTypedBinary), expected);
}

// ---- the plists inside the sample disk images ----

TEST(PlistFixtures, sample_disk_image_plists_have_eight_blkx_entries) {
    // MORV_FIXTURES_DIR comes from the build; when the directory is absent the test is skipped
    // instead of failing.
    const std::filesystem::path dir = std::filesystem::path(MORV_FIXTURES_DIR) / "dmg";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "fixtures not found at " << dir << " (../shared absent)";
    // Partition names as 7-Zip lists them (see the fixtures README).
    const std::vector<std::string> names = {"Protective Master Boot Record (MBR : 0)",
                                            "GPT Header (Primary GPT Header : 1)",
                                            "GPT Partition Data (Primary GPT Table : 2)",
                                            " (Apple_Free : 3)",
                                            "disk image (Apple_HFS : 4)",
                                            " (Apple_Free : 5)",
                                            "GPT Partition Data (Backup GPT Table : 6)",
                                            "GPT Header (Backup GPT Header : 7)"};
    // Counts the images read so that the final check can require exactly five; adding or removing
    // a .dmg file in the directory changes that.
    int images = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Files without the .dmg extension are skipped and not counted.
        if (entry.path().extension() != ".dmg") continue;
        // Puts the file name on every failure reported inside this iteration.
        SCOPED_TRACE(entry.path().filename().string());
        ++images;
        std::ifstream in(entry.path(), std::ios::binary);
        // Reads the whole image into memory; an unreadable file gives an empty vector, which the
        // size check then rejects.
        const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
        ASSERT_GE(file.size(), 512u);
        // The trailer is the final 512 bytes of the image, and its first four bytes must be
        // "koly".
        const std::span<const std::uint8_t> trailer(file.data() + file.size() - 512, 512);
        ASSERT_EQ(std::string(trailer.begin(), trailer.begin() + 4), "koly");
        std::uint64_t offset = 0, length = 0;
        // Reads the 8-byte big-endian fields at trailer bytes 216 and 224, one byte per step, as
        // the plist's offset and length in the file.
        for (int i = 0; i < 8; ++i) {
            offset = offset << 8 | trailer[216 + i];
            length = length << 8 | trailer[224 + i];
        }
        // Checks offset against the size first so that file.size() - offset cannot wrap; testing
        // offset + length instead could overflow and pass.
        ASSERT_TRUE(offset <= file.size() && length <= file.size() - offset);

        auto root = udif::plist::parse(std::span(file.data() + offset, length));
        ASSERT_TRUE(root) << root.error();
        const Value* fork = root->find("resource-fork");
        ASSERT_NE(fork, nullptr);
        ASSERT_NE(fork->find("plst"), nullptr);
        const Value* blkx = fork->find("blkx");
        ASSERT_NE(blkx, nullptr);
        // Exactly eight partitions, one per entry of names, in that order.
        ASSERT_EQ(blkx->array.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
            const Value& part = blkx->array[i];
            EXPECT_EQ(part.find("Name")->string, names[i]);
            EXPECT_EQ(part.find("CFName")->string, names[i]);
            // IDs run from "-1" for i = 0 up to "6" for i = 7.
            EXPECT_EQ(part.find("ID")->string, std::to_string(static_cast<int>(i) - 1));
            EXPECT_EQ(part.find("Attributes")->string, "0x0050");
            // The decoded Base64 is a whole "mish" block: a 204-byte header whose run count (at 200)
            // gives the 40-byte runs that follow.
            const auto& mish = part.find("Data")->data;
            ASSERT_GE(mish.size(), 204u);
            EXPECT_EQ(std::string(mish.begin(), mish.begin() + 4), "mish");
            // The first byte is widened to uint32_t before the shift, because as a promoted int a
            // byte of 0x80 or more shifted left by 24 would overflow; the other bytes stay below
            // bit 24 and are safe as int.
            const std::uint32_t runs = std::uint32_t{mish[200]} << 24 | mish[201] << 16 | mish[202] << 8 | mish[203];
            // For 3 runs the block must be 204 + 3 * 40 = 324 bytes, neither more nor less.
            EXPECT_EQ(mish.size(), 204 + 40 * std::size_t{runs});
        }
    }
    EXPECT_EQ(images, 5);
}

// ---- each form's own syntax ----

struct ParseCase {
    // Shown by SCOPED_TRACE so a failure names its case.
    const char* name;
    // Held as a std::string so that cases built at run time, such as the nested DOCTYPE, can be
    // stored.
    std::string input;
    std::string expected;  // the dump, or "error: " and the start of the error text
};

// Wraps a body in an XML declaration and a plist element with no DOCTYPE, so each case states only
// the value it tests.
std::string in_plist(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) + "</plist>";
}

// A success must match the dump exactly, while an error only has to start with the expected text,
// so the parser may add detail after it; no dump begins with "error: ", so the two kinds cannot be
// confused.
void check_cases(const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = parse_dump(bytes_of(c.input));
        if (c.expected.starts_with("error: ")) EXPECT_TRUE(got.starts_with(c.expected)) << got;
        else EXPECT_EQ(got, c.expected);
    }
}

// The case names state each rule; besides them, CR from &#13; survives while a literal CRLF
// becomes LF, entity and external references stay as literal text with nothing expanded or read,
// and every error input must be refused with the given message.
TEST(PlistXml, elements_and_text) {
    check_cases({
        {"hex integer", in_plist("<integer>0x1F</integer>"), "31"},
        {"integer with blanks and sign", in_plist("<integer> -42 </integer>"), "-42"},
        {"integer with plus", in_plist("<integer>+7</integer>"), "7"},
        {"smallest integer", in_plist("<integer>-9223372036854775808</integer>"), "-9223372036854775808"},
        {"largest unsigned integer", in_plist("<integer>18446744073709551615</integer>"), "-1"},
        {"real infinity", in_plist("<real>+infinity</real>"), "real inf"},
        {"real exponent", in_plist("<real>-2.5e3</real>"), "real -2500"},
        {"entities and character references", in_plist("<string>&amp;&lt;&gt;&quot;&apos;&#13;&#x263A;</string>"),
         "\"&<>\\\"'\\x0d\xE2\x98\xBA\""},
        {"CDATA", in_plist("<string><![CDATA[<x>&amp;]]></string>"), "\"<x>&amp;\""},
        {"text around a comment", in_plist("<string>a<!-- c -->b</string>"), "\"ab\""},
        {"empty string", in_plist("<string/>"), "\"\""},
        {"blank string kept", in_plist("<string>  </string>"), "\"  \""},
        {"CRLF becomes LF", in_plist("<string>a\r\nb</string>"), "\"a\\x0ab\""},
        {"data split by blanks and a comment", in_plist("<data>TW Fu\n\t<!-- x -->TQ==</data>"), "<4d616e4d>"},
        {"date", in_plist("<date>2001-01-01T00:00:00Z</date>"), "date 2001-01-01T00:00:00Z 0"},
        {"booleans", in_plist("<array><true/><false></false></array>"), "[true, false]"},
        {"duplicate keys kept in order",
         in_plist("<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>"), "{a: \"1\", a: \"2\"}"},
        {"root without plist element", "<?xml version=\"1.0\"?><dict/>", "{}"},
        {"byte-order mark and blanks first", "\xEF\xBB\xBF\n  <?xml version=\"1.0\"?><plist><string>x</string></plist>",
         "\"x\""},
        {"comment first", "<!-- hi --><plist><string>x</string></plist>", "\"x\""},
        {"internal entities are not expanded",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">"
         "<!ENTITY lol9 \"&lol2;&lol2;&lol2;&lol2;\">]><plist><string>&lol9;</string></plist>",
         "\"&lol9;\""},
        {"external entities are not fetched",
         "<!DOCTYPE plist [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><plist><string>&xxe;</string></plist>",
         "\"&xxe;\""},

        {"unclosed elements", "<plist><dict><key>a</key><string>b", "error: mismatched or missing end tag"},
        {"bad base64", in_plist("<data>AB$C</data>"), "error: invalid base64 character 0x24"},
        {"unknown element", in_plist("<foo/>"), "error: unknown element <foo>"},
        {"key without value", in_plist("<dict><key>a</key></dict>"), "error: <key> without a value"},
        {"value without key", in_plist("<dict><string>a</string></dict>"), "error: expected <key> in <dict>"},
        {"two values", in_plist("<string>a</string><string>b</string>"), "error: more than one value in <plist>"},
        {"empty plist", "<plist/>", "error: empty <plist> element"},
        {"text in array", in_plist("<array>x</array>"), "error: text inside <array>"},
        {"text in true", in_plist("<true>x</true>"), "error: text inside <true>"},
        {"element in string", in_plist("<string>a<b/></string>"), "error: element inside <string>"},
        {"integer with trailing letter", in_plist("<integer>12a</integer>"), "error: invalid <integer>"},
        {"integer above 64 bits", in_plist("<integer>18446744073709551616</integer>"), "error: invalid <integer>"},
        {"integer below INT64_MIN", in_plist("<integer>-9223372036854775809</integer>"), "error: invalid <integer>"},
        {"bare hex prefix", in_plist("<integer>0x</integer>"), "error: invalid <integer>"},
        {"sign after hex prefix", in_plist("<integer>0x-1</integer>"), "error: invalid <integer>"},
        {"not a leap year", in_plist("<date>2023-02-29T00:00:00Z</date>"), "error: invalid <date>"},
        {"deeply nested DOCTYPE sections",
         "<!DOCTYPE plist [" +
             [] {
                 // 200000 unclosed section openers inside the DOCTYPE must end in the
                 // malformed-DOCTYPE error rather than in one nesting step per opener.
                 std::string s;
                 for (int i = 0; i < 200000; ++i) s += "<![INCLUDE[";
                 return s;
             }() +
             "]><plist/>",
         "error: malformed DOCTYPE"},
    });
}

// OpenStep text has no number type, so "1" in the strings file stays a string; \101 is octal for
// A, \U263a becomes the three UTF-8 bytes E2 98 BA, and each unpaired surrogate becomes U+FFFD, EF
// BF BD. The GNUstep date at +0100 must equal the reference time, so the zone is applied.
TEST(PlistAscii, syntax) {
    check_cases({
        {"dictionary", "{ a = b; }", "{a: \"b\"}"},
        {"last semicolon left out", "{a=b}", "{a: \"b\"}"},
        {"array with trailing comma", "(a, b,)", "[\"a\", \"b\"]"},
        {"empty containers", "({}, ())", "[{}, []]"},
        {"escapes", R"("tab\there\n\"q\" \\ \101\U263a\?")", "\"tab\\x09here\\x0a\\\"q\\\" \\\\ A\xE2\x98\xBA?\""},
        {"single quotes", R"('a"b\'')", "\"a\\\"b'\""},
        {"bare characters", "/usr/bin:$PATH-1.0_x+y", "\"/usr/bin:$PATH-1.0_x+y\""},
        {"slashes inside a bare string", "( a//b )", "[\"a//b\"]"},
        {"comments", "/* c */ ( // line\n a /* mid */ , b ) // end", "[\"a\", \"b\"]"},
        {"data with blanks", "<0fA0 12>", "<0fa012>"},
        {"GNUstep Base64 data", "<[TW Fu\nTQ==]>", "<4d616e4d>"},
        {"strings file", "a = 1; \"b c\" = \"d\";", "{a: \"1\", b c: \"d\"}"},
        {"GNUstep typed values", "(<*I-12>, <*R1.5>, <*BY>, <*BN>, <*D2001-01-01 01:00:00 +0100>)",
         "[-12, real 1.5, true, false, date 2001-01-01T00:00:00Z 0]"},
        {"byte-order mark", "\xEF\xBB\xBF(a)", "[\"a\"]"},
        {"unpaired high surrogate", R"("\UD800x")", "\"\xEF\xBF\xBDx\""},
        {"unpaired low surrogate", R"("\UDC00")", "\"\xEF\xBF\xBD\""},
        {"UTF-8 passes through", "\"\xC3\xA9\"", "\"\xC3\xA9\""},

        {"empty input", "", "error: unexpected end of data"},
        {"unterminated string", "\"abc", "error: unterminated quoted string"},
        {"unterminated comment", "( a /* x", "error: unterminated comment"},
        {"unterminated dictionary", "{a=b;", "error: unexpected end of data"},
        {"missing equals", "{a b}", "error: expected '=' after dictionary key"},
        {"missing semicolon", "{a=b c}", "error: expected ';' after dictionary value"},
        {"key not a string", "{(a)=b;}", "error: dictionary key is not a string"},
        {"empty array element", "(a,,b)", "error: unexpected character 0x2c"},
        {"missing comma", "(a b)", "error: expected ',' or ')' in array"},
        {"odd hex digits", "<abc>", "error: odd number of hex digits"},
        {"bad hex digit", "<zz>", "error: invalid character in <hex> data"},
        {"trailing data", "a b", "error: unexpected data after the property list"},
        {"unknown extension", "<*X1>", "error: unknown <*> extension"},
        {"bad GNUstep Base64", "<[TW$u]>", "error: invalid base64 character 0x24"},
        {"unterminated GNUstep Base64", "<[TWFu>", "error: unexpected end of data"},
        {"bad typed integer", "<*I12x>", "error: invalid <*I> integer"},
        {"unterminated extension", "<*I12", "error: unexpected end of data"},
        {"stray character", "#", "error: unexpected character 0x23"},
    });
}

// The low nibble of an integer marker gives its size as a power of two, so 0x14 is 16 bytes: here
// eight 0xFF bytes then FF..FE, the 128-bit two's complement of -2, which fits in 64 bits and must
// read as -2.
TEST(PlistBinary, objects) {
    const std::vector<std::uint8_t> sixteen_bytes_of_minus_two = cat({{0x14}, be(~0ull, 8), be(~1ull, 8)});
    // A Bplist initialiser lists objects, then ref_size, offset_size and top, so {objs, 1, 4, 1}
    // keeps the default widths and only moves the top to object 1.
    const struct {
        const char* name;
        Bplist plist;
        std::string expected;
    } cases[] = {
        {"4-byte real", {{{0x22, 0x3F, 0xC0, 0x00, 0x00}}}, "real 1.5"},
        {"date at the reference time", {{cat({{0x33}, be(0, 8)})}}, "date 2001-01-01T00:00:00Z 0"},
        {"uid as integer", {{{0x80, 0x07}}}, "7"},
        {"negative 16-byte integer", {{sixteen_bytes_of_minus_two}}, "-2"},
        {"8-byte integer is signed", {{cat({{0x13}, be(~0ull, 8)})}}, "-1"},
        {"set and ordered set as arrays", {{{0xA2, 1, 2}, {0xC1, 3}, {0xB1, 3}, {0x10, 9}}}, "[[9], [9]]"},
        {"count in a following integer",
         {{cat({{0x5F, 0x10, 0x0F}, std::vector<std::uint8_t>(15, 'x')})}},
         "\"xxxxxxxxxxxxxxx\""},
        {"UTF-16 with a pair and a lone surrogate",
         {{{0x63, 0xD8, 0x3D, 0xDC, 0xBE, 0xDC, 0x00}}},
         "\"\xF0\x9F\x92\xBE\xEF\xBF\xBD\""},
        {"2-byte references", {{{0xD1, 0, 1, 0, 2}, {0x51, 'k'}, {0x09}}, 2}, "{k: true}"},
        {"shared object is not a cycle", {{{0xA2, 1, 1}, {0xA1, 2}, {0x51, 's'}}}, "[[\"s\"], [\"s\"]]"},
        {"top object other than 0", {{{0x51, 'a'}, {0x51, 'b'}}, 1, 4, 1}, "\"b\""},
        {"1-byte offsets", {{{0x10, 0x2A}}, 1, 1}, "42"},
    };
    // Each case is encoded by Bplist::bytes and must dump to exactly the expected text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_dump(c.plist.bytes()), c.expected);
    }
}

// ---- hostile input ----

std::vector<std::uint8_t> huge_array_of_one_object(std::size_t count) {
    // One array whose count, 0x12 and then 4 bytes, is followed by `count` 1-byte references all
    // naming object 1, a single true; the file grows by one byte per element yet holds count + 1
    // values, so 1'100'000 passes the 1048576 limit.
    std::vector<std::uint8_t> array = cat({{0xAF, 0x12}, be(count, 4)});
    array.insert(array.end(), count, 1);
    return Bplist{{array, {0x09}}}.bytes();
}

TEST(PlistHostile, malformed_binary_is_an_error) {
    // Magic 8 bytes, two 2-byte objects, a table of two 4-byte offsets from byte 12 and the
    // 32-byte trailer make 52 bytes; the offsets below are counted from this layout.
    const auto valid = Bplist{{{0xA1, 1}, {0x51, 'x'}}}.bytes();
    std::vector<std::uint8_t> exponential;  // 9 levels of 16 references to the next level: 16^8 values
    {
        // Each level is an array whose 16 references all name the one object on the next level, so
        // the objects take 8 * 19 + 1 = 153 bytes while a full expansion would hold 16^8 =
        // 4294967296 leaves.
        Bplist plist;
        for (std::uint8_t level = 0; level < 8; ++level)
            plist.objects.push_back(cat({{0xAF, 0x10, 16}, std::vector<std::uint8_t>(16, level + 1)}));
        plist.objects.push_back({0x09});
        exponential = plist.bytes();
    }
    std::vector<std::uint8_t> big_payload;  // one 16 MiB data object referenced 17 times
    {
        // A data object with a 4-byte count of 16 MiB, filled with 0xAB.
        std::vector<std::uint8_t> data = cat({{0x4F, 0x12}, be(16u << 20, 4)});
        data.resize(data.size() + (16u << 20), 0xAB);
        // 17 references to the one data object make 17 * 16 MiB = 272 MiB of data, just over the
        // 256 MiB limit, where 16 references would come to exactly 256 MiB.
        big_payload = Bplist{{{0xAF, 0x10, 17, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, data}}.bytes();
    }
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"other version", {'b', 'p', 'l', 'i', 's', 't', '1', '5'}, "unsupported binary plist version"},
        {"shorter than a trailer", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 20),
         "truncated binary plist"},
        {"cut inside the offset table", std::vector<std::uint8_t>(valid.begin(), valid.end() - 3),
         "invalid binary plist"},
        {"self reference", Bplist{{{0xA1, 0}}}.bytes(), "binary plist object references itself or an ancestor"},
        {"reference to an ancestor", Bplist{{{0xA1, 1}, {0xD1, 2, 0}, {0x51, 'k'}}}.bytes(),
         "binary plist object references itself or an ancestor"},
        {"reference past the objects", Bplist{{{0xA1, 5}, {0x09}}}.bytes(),
         "binary plist object reference out of range"},
        {"dictionary key not a string", Bplist{{{0xD1, 1, 2}, {0x10, 5}, {0x10, 6}}}.bytes(),
         "binary plist dictionary key is not a string"},
        {"offset size 0", patched(valid, kTrailerOffsetSize, 0, 1), "invalid binary plist offset size"},
        {"offset size 9", patched(valid, kTrailerOffsetSize, 9, 1), "invalid binary plist offset size"},
        {"reference size 0", patched(valid, kTrailerRefSize, 0, 1), "invalid binary plist object reference size"},
        {"no objects", patched(valid, kTrailerObjectCount, 0, 8), "invalid binary plist top object"},
        {"top object past the count", patched(valid, kTrailerTopObject, 2, 8), "invalid binary plist top object"},
        {"object count overflows the table size", patched(valid, kTrailerObjectCount, 1ull << 62, 8),
         "invalid binary plist offset table"},
        {"table past the end", patched(valid, kTrailerTableOffset, ~0ull - 4, 8), "invalid binary plist offset table"},
        {"table over the magic", patched(valid, kTrailerTableOffset, 2, 8), "invalid binary plist offset table"},
        {"object offset inside the table", patched(valid, 32 + 8, valid.size() - 40, 4),
         "invalid binary plist object offset"},
        {"object offset inside the magic", patched(valid, 32 + 8, 3, 4), "invalid binary plist object offset"},
        {"array count of 2^62", Bplist{{cat({{0xAF, 0x13}, be(1ull << 62, 8)})}}.bytes(),
         "binary plist object runs past the object area"},
        {"dictionary count overflowing 8-byte references", Bplist{{cat({{0xDF, 0x13}, be(1ull << 61, 8)})}, 8}.bytes(),
         "binary plist object runs past the object area"},
        {"UTF-16 count overflowing the byte length", Bplist{{cat({{0x6F, 0x13}, be(1ull << 63, 8)})}}.bytes(),
         "binary plist object runs past the object area"},
        {"negative count", Bplist{{cat({{0x4F, 0x13}, be(~0ull, 8)})}}.bytes(),
         "binary plist object runs past the object area"},
        {"data past the table", Bplist{{{0x44, 1, 2}}}.bytes(), "binary plist object runs past the object area"},
        {"count marker not an integer", Bplist{{{0x4F, 0x51, 'x'}}}.bytes(), "invalid binary plist count"},
        {"integer wider than 64 bits", Bplist{{cat({{0x14}, be(1, 8), be(0, 8)})}}.bytes(),
         "binary plist integer wider than 64 bits"},
        {"32-byte integer", Bplist{{{0x15, 0}}}.bytes(), "invalid binary plist integer size"},
        {"2-byte real", Bplist{{{0x21, 0, 0}}}.bytes(), "invalid binary plist real size"},
        {"null", Bplist{{{0x00}}}.bytes(), "unsupported binary plist object 0x00"},
        {"fill", Bplist{{{0x0F}}}.bytes(), "unsupported binary plist object 0x0f"},
        {"undefined type", Bplist{{{0x70}}}.bytes(), "unsupported binary plist object 0x70"},
        {"non-ASCII in an ASCII string", Bplist{{{0x51, 0xE9}}}.bytes(), "non-ASCII byte in binary plist ASCII string"},
        {"more values than the limit", huge_array_of_one_object(1'100'000), "more than 1048576 values"},
        {"shared containers multiplying", exponential, "more than 1048576 values"},
        {"shared data multiplying", big_payload, "strings and data larger than 256 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = udif::plist::parse(c.bytes);
        // The streamed message is built only when the assertion fails, that is when parsed holds a
        // value, so *parsed is never read from an error.
        ASSERT_FALSE(parsed) << dump(*parsed);
        // Only the start of the message is compared, so the parser may append detail such as an
        // offset.
        EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
    }
}

TEST(PlistHostile, too_many_values_in_text_forms_is_an_error) {
    // Each "a," adds one array element, and OpenStep allows the final comma before ")".
    std::string ascii = "(";
    std::string xml = "<plist><array>";
    // 1'100'000 elements plus the root array is more than 1048576 values in both text forms.
    for (int i = 0; i < 1'100'000; ++i) {
        ascii += "a,";
        xml += "<true/>";
    }
    ascii += ")";
    xml += "</array></plist>";
    for (const std::string* text : {&ascii, &xml}) {
        auto parsed = udif::plist::parse(bytes_of(*text));
        ASSERT_FALSE(parsed);
        // Unlike the binary cases, the whole message must match, with nothing appended.
        EXPECT_EQ(parsed.error(), "more than 1048576 values");
    }
}

TEST(PlistHostile, nesting_limit_holds_in_every_form) {
    // In trace output the forms show as 0, 1 and 2, in the enum's order of Xml, Binary, Ascii.
    for (const Form form : {Form::Xml, Form::Binary, Form::Ascii}) {
        SCOPED_TRACE(static_cast<int>(form));
        auto at_limit = udif::plist::parse(nested_arrays(form, 256));
        ASSERT_TRUE(at_limit) << at_limit.error();
        // Counts the top array as level 1 and steps through element 0 until an empty array, so a
        // parser that dropped or added a level would show a depth other than 256.
        const Value* inner = &*at_limit;
        int depth = 1;
        while (!inner->array.empty()) {
            inner = &inner->array[0];
            ++depth;
        }
        EXPECT_EQ(depth, 256);
        // Both one level past the limit and a far deeper input must give the same message.
        for (const std::size_t too_deep : {257, 100'000}) {
            auto parsed = udif::plist::parse(nested_arrays(form, too_deep));
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), "nesting deeper than 256 levels");
        }
    }
}

// Blanks, tabs, CR and LF are skipped and missing padding is accepted, while \v is refused.
// Worked: "+/+/" is 62, 63, 62, 63, bits 111110 111111 111110 111111, which regroup into bytes fb
// ff bf.
TEST(PlistBase64, decode) {
    const struct {
        std::string_view text;
        std::string expected;  // the bytes, or "error: " and the error text
    } cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {" T W\tE\r\n= ", "Ma"},
        {"TW\nFu\n TWFu\n", "ManMan"},
        {"TWE", "Ma"},  // padding left out
        {"TQ", "M"},
        {"+/+/", "\xfb\xff\xbf"},
        {"T", "error: truncated base64 group"},
        {"TWFuT", "error: truncated base64 group"},
        {"TQ=", "error: incomplete base64 padding"},
        {"TWE==", "error: misplaced base64 padding"},
        {"=TWF", "error: misplaced base64 padding"},
        {"T===", "error: misplaced base64 padding"},
        {"TQ==TWFu", "error: base64 data after padding"},
        {"TW-u", "error: invalid base64 character 0x2d"},
        {"TWFu\v", "error: invalid base64 character 0x0b"},
        {std::string_view("TW\0u", 4), "error: invalid base64 character 0x00"},
    };
    // The NUL case needs its length spelled out, because a string_view built from the literal
    // alone would stop at the NUL.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto decoded = udif::plist::base64_decode(c.text);
        // Prefixes errors with "error: " so that a failure and a decoded result compare against
        // one expected string.
        const std::string got = decoded ? std::string(decoded->begin(), decoded->end()) : "error: " + decoded.error();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(PlistValue, find_gives_the_first_entry_and_nothing_outside_dictionaries) {
    // Bare OpenStep words, so the values read back as the strings "1", "2" and "3".
    auto dict = udif::plist::parse(bytes_of("{a = 1; b = 2; a = 3;}"));
    ASSERT_TRUE(dict) << dict.error();
    ASSERT_NE(dict->find("a"), nullptr);
    // Of the two "a" entries, find returns the first.
    EXPECT_EQ(dict->find("a")->string, "1");
    EXPECT_EQ(dict->find("b")->string, "2");
    EXPECT_EQ(dict->find("c"), nullptr);
    EXPECT_EQ(dict->find(""), nullptr);
    auto array = udif::plist::parse(bytes_of("(a)"));
    ASSERT_TRUE(array);
    // An array has no keys, so find on it returns null even when an element's text equals the key.
    EXPECT_EQ(array->find("a"), nullptr);
}

}  // namespace
