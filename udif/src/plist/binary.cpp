// The binary form "bplist00": objects after the 8-byte magic, then a table of object offsets, then a
// 32-byte trailer. Containers hold object references (indices into the offset table), so one object may
// be shared by many containers, and a hostile file can make a container reference itself or an ancestor.

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "common/checked.hpp"
#include "parsers.hpp"

namespace udif::plist::detail {

namespace {

constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kTrailerSize = 32;
// A container's count is only known to fit the file, not to describe valid objects, so room for more
// entries than this is not reserved before they have been read.
constexpr std::uint64_t kMaxUpfrontReserve = 4096;

// The trailer: 6 unused bytes (5 padding, 1 sort version), then sizes and counts, big-endian.
struct Trailer {
    unsigned offset_size;  // bytes per offset-table entry
    unsigned ref_size;     // bytes per object reference inside containers
    std::uint64_t object_count;
    std::uint64_t top_object;
    std::uint64_t table_offset;

    static Trailer from_bytes(Bytes t) {
        Trailer out{};
        out.offset_size = t[6];
        out.ref_size = t[7];
        for (int i = 0; i < 8; ++i) {
            out.object_count = (out.object_count << 8) | t[8 + i];
            out.top_object = (out.top_object << 8) | t[16 + i];
            out.table_offset = (out.table_offset << 8) | t[24 + i];
        }
        return out;
    }
};

// Object markers: the high nibble is the type, the low nibble a size or a count (0xF: a count follows as
// an integer object).
enum Marker : std::uint8_t {
    kSingleton = 0x0,  // 0x00 null, 0x08 false, 0x09 true, 0x0F fill
    kInt = 0x1,
    kReal = 0x2,
    kDate = 0x3,
    kData = 0x4,
    kAsciiString = 0x5,
    kUtf16String = 0x6,
    kUid = 0x8,
    kArray = 0xA,
    kOrderedSet = 0xB,
    kSet = 0xC,
    kDict = 0xD,
};

std::uint64_t read_be(const std::uint8_t* p, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | p[i];
    return value;
}

class BinaryReader {
public:
    BinaryReader(Bytes bytes, const Trailer& trailer)
        : bytes_(bytes), trailer_(trailer), on_path_(trailer.object_count, false) {}

    Parsed<Value> object(std::uint64_t ref, unsigned depth) {
        auto where = locate(ref);
        if (!where) return std::unexpected(where.error());
        std::uint64_t at = *where;
        const std::uint8_t marker = bytes_[at];
        const unsigned type = marker >> 4, info = marker & 0x0F;
        ++at;
        if (auto counted = budget_.add_value(); !counted) return std::unexpected(counted.error());

        Value out;
        switch (type) {
            case kSingleton:
                if (marker != 0x08 && marker != 0x09)
                    return std::unexpected(fmt::format("unsupported binary plist object {:#04x}", marker));
                out.type = Value::Type::Boolean;
                out.boolean = marker == 0x09;
                return out;
            case kInt: {
                out.type = Value::Type::Integer;
                auto integer = read_integer(at, info);
                if (!integer) return std::unexpected(integer.error());
                out.integer = *integer;
                return out;
            }
            case kReal:
            case kDate: {
                if ((type == kReal && info != 2 && info != 3) || (type == kDate && info != 3))
                    return std::unexpected("invalid binary plist real size");
                const unsigned width = 1u << info;
                if (!fits(at, width)) return std::unexpected("binary plist object runs past the object area");
                const std::uint64_t bits = read_be(&bytes_[at], width);
                if (width == 4) {
                    float f;
                    const auto narrow = static_cast<std::uint32_t>(bits);
                    std::memcpy(&f, &narrow, 4);
                    out.real = f;
                } else {
                    std::memcpy(&out.real, &bits, 8);
                }
                out.type = type == kReal ? Value::Type::Real : Value::Type::Date;
                if (type == kDate) out.string = format_iso8601(out.real);
                return out;
            }
            case kData: {
                auto span = payload(at, info, 1);
                if (!span) return std::unexpected(span.error());
                out.type = Value::Type::Data;
                out.data.assign(span->begin(), span->end());
                return out;
            }
            case kAsciiString:
            case kUtf16String: {
                auto text = string(at, type, info);
                if (!text) return std::unexpected(text.error());
                out.string = std::move(*text);
                return out;
            }
            case kUid: {
                // Keyed-archiver object numbers; callers see them as integers.
                const unsigned width = info + 1;
                if (width > 8) return std::unexpected("invalid binary plist uid size");
                if (!fits(at, width)) return std::unexpected("binary plist object runs past the object area");
                out.type = Value::Type::Integer;
                out.integer = static_cast<std::int64_t>(read_be(&bytes_[at], width));
                return out;
            }
            case kArray:
            case kOrderedSet:
            case kSet:
            case kDict:
                if (depth > kMaxDepth) return std::unexpected(nesting_error());
                on_path_[ref] = true;
                {
                    auto filled = type == kDict ? dictionary(at, info, depth, out) : array(at, info, depth, out);
                    if (!filled) return std::unexpected(filled.error());
                }
                on_path_[ref] = false;
                return out;
            default: return std::unexpected(fmt::format("unsupported binary plist object {:#04x}", marker));
        }
    }

private:
    // The offset of an object's marker, after checking the reference and that the object is not one of
    // the containers being read (which would make the tree infinite).
    Parsed<std::uint64_t> locate(std::uint64_t ref) const {
        if (ref >= trailer_.object_count) return std::unexpected("binary plist object reference out of range");
        if (on_path_[ref]) return std::unexpected("binary plist object references itself or an ancestor");
        // The whole offset table was checked against the file when the trailer was read.
        const std::uint64_t entry = trailer_.table_offset + ref * trailer_.offset_size;
        const std::uint64_t offset = read_be(&bytes_[entry], trailer_.offset_size);
        if (offset < kMagicSize || offset >= trailer_.table_offset)
            return std::unexpected("invalid binary plist object offset");
        return offset;
    }

    // Objects lie between the magic and the offset table.
    bool fits(std::uint64_t at, std::uint64_t length) const {
        return common::range_within(at, length, trailer_.table_offset);
    }

    Parsed<std::int64_t> read_integer(std::uint64_t at, unsigned info) const {
        if (info > 4) return std::unexpected("invalid binary plist integer size");
        const unsigned width = 1u << info;
        if (!fits(at, width)) return std::unexpected("binary plist object runs past the object area");
        if (width <= 8) return static_cast<std::int64_t>(read_be(&bytes_[at], width));
        // 16 bytes: writers use them for unsigned values above INT64_MAX; the high half must then be zero
        // (or all ones, the sign extension of a negative value).
        const std::uint64_t high = read_be(&bytes_[at], 8), low = read_be(&bytes_[at + 8], 8);
        if (high != 0 && !(high == ~std::uint64_t{0} && (low >> 63) != 0))
            return std::unexpected("binary plist integer wider than 64 bits");
        return static_cast<std::int64_t>(low);
    }

    // The count in a marker's low nibble, or in the integer object that follows when the nibble is 0xF.
    // `at` moves past the marker's extra bytes.
    Parsed<std::uint64_t> count(std::uint64_t& at, unsigned info) const {
        if (info != 0x0F) return info;
        if (!fits(at, 1)) return std::unexpected("binary plist object runs past the object area");
        const std::uint8_t marker = bytes_[at];
        if ((marker >> 4) != kInt || (marker & 0x0F) > 3) return std::unexpected("invalid binary plist count");
        auto value = read_integer(at + 1, marker & 0x0F);
        if (!value) return std::unexpected(value.error());
        at += 1 + (1u << (marker & 0x0F));
        return static_cast<std::uint64_t>(*value);
    }

    // The bytes of a data or string object: `count` units of `unit` bytes, all inside the object area.
    Parsed<Bytes> payload(std::uint64_t at, unsigned info, std::uint64_t unit) {
        auto n = count(at, info);
        if (!n) return std::unexpected(n.error());
        const auto length = common::checked_mul(*n, unit);
        if (!length || !fits(at, *length)) return std::unexpected("binary plist object runs past the object area");
        if (auto paid = budget_.add_payload(*length); !paid) return std::unexpected(paid.error());
        return bytes_.subspan(at, *length);
    }

    Parsed<std::string> string(std::uint64_t at, unsigned type, unsigned info) {
        auto span = payload(at, info, type == kUtf16String ? 2 : 1);
        if (!span) return std::unexpected(span.error());
        std::string out;
        if (type == kAsciiString) {
            for (const std::uint8_t byte : *span)
                if (byte >= 0x80) return std::unexpected("non-ASCII byte in binary plist ASCII string");
            out.assign(reinterpret_cast<const char*>(span->data()), span->size());
            return out;
        }
        // UTF-16BE to UTF-8. An unpaired surrogate becomes U+FFFD, as in the other forms' \U escapes: names
        // written by old tools should still open.
        out.reserve(span->size() / 2 * 3);
        const std::size_t units = span->size() / 2;
        for (std::size_t i = 0; i < units; ++i) {
            char32_t unit = read_be(&(*span)[2 * i], 2);
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
                const char32_t next = read_be(&(*span)[2 * i + 2], 2);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                    ++i;
                }
            }
            append_utf8(out, unit);
        }
        return out;
    }

    // The references of a container: `count` entries of ref_size bytes starting at `at`.
    Parsed<std::pair<std::uint64_t, std::uint64_t>> refs(std::uint64_t at, unsigned info, std::uint64_t lists) const {
        std::uint64_t start = at;
        auto n = count(start, info);
        if (!n) return std::unexpected(n.error());
        const auto per_list = common::checked_mul(*n, std::uint64_t{trailer_.ref_size});
        const auto length = per_list ? common::checked_mul(*per_list, lists) : std::nullopt;
        if (!length || !fits(start, *length)) return std::unexpected("binary plist object runs past the object area");
        if (auto room = budget_.check_room_for(*n); !room) return std::unexpected(room.error());
        return std::pair{start, *n};
    }

    std::uint64_t ref_at(std::uint64_t at, std::uint64_t index) const {
        return read_be(&bytes_[at + index * trailer_.ref_size], trailer_.ref_size);
    }

    Parsed<void> array(std::uint64_t at, unsigned info, unsigned depth, Value& out) {
        auto list = refs(at, info, 1);
        if (!list) return std::unexpected(list.error());
        const auto [start, n] = *list;
        out.type = Value::Type::Array;
        out.array.reserve(std::min(n, kMaxUpfrontReserve));
        for (std::uint64_t i = 0; i < n; ++i) {
            auto item = object(ref_at(start, i), depth + 1);
            if (!item) return std::unexpected(item.error());
            out.array.push_back(std::move(*item));
        }
        return {};
    }

    Parsed<void> dictionary(std::uint64_t at, unsigned info, unsigned depth, Value& out) {
        auto list = refs(at, info, 2);
        if (!list) return std::unexpected(list.error());
        const auto [start, n] = *list;
        out.type = Value::Type::Dictionary;
        out.dictionary.reserve(std::min(n, kMaxUpfrontReserve));
        for (std::uint64_t i = 0; i < n; ++i) {
            auto key = key_string(ref_at(start, i));
            if (!key) return std::unexpected(key.error());
            auto item = object(ref_at(start, n + i), depth + 1);
            if (!item) return std::unexpected(item.error());
            out.dictionary.emplace_back(std::move(*key), std::move(*item));
        }
        return {};
    }

    Parsed<std::string> key_string(std::uint64_t ref) {
        auto where = locate(ref);
        if (!where) return std::unexpected(where.error());
        const std::uint8_t marker = bytes_[*where];
        const unsigned type = marker >> 4;
        if (type != kAsciiString && type != kUtf16String)
            return std::unexpected("binary plist dictionary key is not a string");
        return string(*where + 1, type, marker & 0x0F);
    }

    Bytes bytes_;
    Trailer trailer_;
    std::vector<bool> on_path_;  // containers between the top object and the one being read
    Budget budget_;
};

}  // namespace

Parsed<Value> parse_binary(Bytes bytes) {
    if (bytes.size() < kMagicSize + 1 + kTrailerSize) return std::unexpected("truncated binary plist");
    const Trailer trailer = Trailer::from_bytes(bytes.subspan(bytes.size() - kTrailerSize));
    if (trailer.offset_size < 1 || trailer.offset_size > 8) return std::unexpected("invalid binary plist offset size");
    if (trailer.ref_size < 1 || trailer.ref_size > 8)
        return std::unexpected("invalid binary plist object reference size");
    if (trailer.object_count == 0 || trailer.top_object >= trailer.object_count)
        return std::unexpected("invalid binary plist top object");
    // The table sits between the objects (at least one marker byte) and the trailer; checking it whole
    // here also bounds object_count by the file size before the reader sizes anything by it.
    const std::uint64_t table_end = bytes.size() - kTrailerSize;
    const auto table_size = common::checked_mul(trailer.object_count, std::uint64_t{trailer.offset_size});
    if (trailer.table_offset < kMagicSize + 1 || !table_size ||
        !common::range_within(trailer.table_offset, *table_size, table_end))
        return std::unexpected("invalid binary plist offset table");
    return BinaryReader(bytes, trailer).object(trailer.top_object, 1);
}

}  // namespace udif::plist::detail
