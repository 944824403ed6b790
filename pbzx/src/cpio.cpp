/*
 * CpioReader walks an in-memory odc or newc archive with one cursor. rewind finds the variant from
 * the first bytes; read_header parses one header and its name and leaves the cursor at the entry's
 * data; read_data or skip_data must then consume exactly filesize bytes, plus newc padding, before
 * the next read_header. The check value of a "070702" regular file is carried from read_header to
 * read_data in check_. list and extract_file loop this way until the trailer or the end of data,
 * and a newc hard link is resolved by a second pass from the start.
 */
#include "pbzx/cpio.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/relative_path.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "newc_fields.hpp"

namespace pbzx {

namespace {

// A view over the same bytes, with no copy; it is only valid while they are.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every truncation, whether in a header, name, data or padding, is reported as the same short-read
// I/O error.
PbzxError short_archive() { return PbzxError::io(common::short_read()); }

// Integer parsing with the failure texts our messages quote: an optional '+', then digits of the radix,
// nothing else.
template <class T>
std::optional<std::string> parse_unsigned(std::string_view text, unsigned radix, T& out) {
    // Returns the failure text, or nullopt after storing the value; `out` is left untouched on
    // failure. A lone "+" counts as a bad digit.
    if (text.empty()) return "cannot parse integer from empty string";
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return "invalid digit found in string";
    }
    T value = 0;
    for (char c : text) {
        unsigned digit;
        // Letters map to 10..35 in either case and are then checked against the radix, so '8' in
        // an octal field gives digit 8 >= 8 and is refused.
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A' + 10);
        else return "invalid digit found in string";
        if (digit >= radix) return "invalid digit found in string";
        // Overflow is caught before the multiply: for a 32-bit target in hex, 0x10000000 followed
        // by any digit exceeds (0xFFFFFFFF - digit) / 16 = 0x0FFFFFFF, so a ninth digit is
        // refused.
        if (value > (std::numeric_limits<T>::max() - digit) / radix) return "number too large to fit in target type";
        value = static_cast<T>(value * radix + digit);
    }
    out = value;
    return std::nullopt;
}

// Unicode White_Space, which the odc fields are trimmed of (writers pad them with blanks).
bool is_white_space(char32_t c) {
    // The table is complete Unicode White_Space, so non-ASCII blanks such as U+00A0 and U+3000 are
    // trimmed as well.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    // Leading: decode forward. Trailing: step back over continuation bytes to each code point's start.
    std::size_t begin = 0;
    // The input is already validated UTF-8, so each step decodes a whole code point.
    while (begin < s.size()) {
        const common::Utf8Step step = common::next_code_point(s, begin);
        if (!is_white_space(step.code_point)) break;
        begin += step.length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(common::next_code_point(s, start).code_point)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// One header field: valid UTF-8 first, then a number of the variant's radix.
template <class T>
Result<T> parse_field(std::string_view raw, bool octal) {
    // Validation comes first so trimming can decode code points, and bad bytes are reported as
    // UTF-8 rather than as a bad digit.
    if (auto bad = common::validate_utf8(raw))
        return std::unexpected(PbzxError::invalid_cpio("Invalid UTF-8 in header: " + bad->message()));
    T value = 0;
    // Only odc fields are trimmed; a blank in a newc field reaches the parser and is refused as an
    // invalid digit.
    std::string_view digits = octal ? trim_white_space(raw) : raw;
    if (auto why = parse_unsigned<T>(digits, octal ? 8 : 16, value))
        return std::unexpected(
            PbzxError::invalid_cpio(fmt::format("Invalid {} value '{}': {}", octal ? "octal" : "hex", raw, *why)));
    return value;
}

// Bytes needed to reach the next multiple of 4: 121 gives 3, 120 gives 0.
constexpr std::uint64_t newc_padding(std::uint64_t length) { return (4 - length % 4) % 4; }

// Each variant's header is one list of (offset, width, field) after the magic, in on-disk order; the
// parser visits it in that order, so the first bad field is the one reported.

// odc's fields as stored: dev and rdev whole, mtime and filesize in 11 octal digits (33 bits).
struct OdcRecord {
    std::uint32_t dev = 0;
    std::uint32_t ino = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t nlink = 0;
    std::uint32_t rdev = 0;
    // Wide enough for the 11 octal digits (33 bits) the field can hold.
    std::uint64_t mtime = 0;
    std::uint32_t namesize = 0;
    std::uint64_t filesize = 0;

    // The header in newc's terms: devices split at bit 8, mtime cut to its low 32 bits, no check.
    CpioHeader header() const {
        CpioHeader h;
        // The 8-bit split matches CpioHeader's convention: dev 0x1234 gives major 0x12 and minor
        // 0x34.
        h.devmajor = dev >> 8;
        h.devminor = dev & 0xFF;
        h.ino = ino;
        h.mode = mode;
        h.uid = uid;
        h.gid = gid;
        h.nlink = nlink;
        h.rdevmajor = rdev >> 8;
        h.rdevminor = rdev & 0xFF;
        h.mtime = static_cast<std::uint32_t>(mtime);
        h.namesize = namesize;
        h.filesize = filesize;
        return h;
    }
};

template <class Record, class F>
void odc_fields(Record& r, F&& field) {
    // Offsets count from the end of the magic; the last field ends at 59 + 11 = 70, which is
    // kOdcHeaderSize minus kMagicSize.
    field(0, 6, r.dev);
    field(6, 6, r.ino);
    field(12, 6, r.mode);
    field(18, 6, r.uid);
    field(24, 6, r.gid);
    field(30, 6, r.nlink);
    field(36, 6, r.rdev);
    field(42, 11, r.mtime);
    field(53, 6, r.namesize);
    field(59, 11, r.filesize);
}

constexpr bool kOctal = true;
constexpr bool kHex = false;

// Runs `table` with a visitor that parses each field of `raw` into its member, as wide as the member;
// the first failure stops the rest.
template <class Table>
Result<void> parse_fields(std::string_view raw, bool octal, Table&& table) {
    std::optional<PbzxError> failure;
    // T is deduced from each member, so the 11-digit odc mtime and filesize are parsed as 64-bit
    // values and every other field as 32-bit.
    table([&]<class T>(std::size_t offset, std::size_t width, T& member) {
        // Once a field fails, the rest are skipped, so the error reported is the one for the first
        // bad field in on-disk order.
        if (failure) return;
        auto value = parse_field<T>(raw.substr(offset, width), octal);
        if (value) member = *value;
        else failure = std::move(value.error());
    });
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace

// Any error from this rewind is dropped here; list and extract_file rewind again and return it.
CpioReader::CpioReader(std::span<const std::uint8_t> data) : data_(data) { rewind(); }

// True when a variant was recognised, false for empty data (no entries), and an error for anything
// else; the cursor and check state are reset in every case.
Result<bool> CpioReader::rewind() {
    position_ = 0;
    variant_.reset();
    check_.reset();
    if (data_.empty()) return false;
    // With fewer than 6 bytes the comparison covers what there is, which never equals a magic, so
    // such data falls through to the error.
    const std::string_view start = as_text(data_.first(std::min(data_.size(), kMagicSize)));
    if (start == kOdcMagic) variant_ = CpioVariant::Odc;
    else if (start == kNewcMagic || start == kNewcCrcMagic) variant_ = CpioVariant::Newc;
    if (variant_) return true;
    // The old binary format begins with the octal 070707 as a 16-bit word in the writer's byte order.
    if (data_.size() >= 2) {
        // The word is tried in both byte orders so that a binary archive from a writer of either
        // endianness is refused by name.
        const unsigned word_be = unsigned{data_[0]} << 8 | data_[1];
        const unsigned word_le = unsigned{data_[1]} << 8 | data_[0];
        if (word_be == kBinaryMagic || word_le == kBinaryMagic)
            return std::unexpected(PbzxError::invalid_cpio(fmt::format(
                "Not a cpio archive this reader knows: the old binary format (magic 0o070707 as a {}-endian "
                "16-bit word); only the odc and newc formats are read",
                word_be == kBinaryMagic ? "big" : "little")));
    }
    return std::unexpected(PbzxError::invalid_cpio(
        fmt::format("Not a cpio archive: it starts with {}", common::quoted(common::utf8_lossy(start)))));
}

Result<std::span<const std::uint8_t>> CpioReader::take(std::uint64_t count) {
    // position_ never passes data_.size(), so this subtraction cannot wrap.
    const std::size_t remaining = data_.size() - position_;
    if (count > remaining) {
        // A short take moves the cursor to the end, so any later read also sees the end of the
        // data.
        position_ = data_.size();
        return std::unexpected(short_archive());
    }
    auto out = data_.subspan(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return out;
}

Result<std::optional<CpioHeader>> CpioReader::read_header() {
    // Fewer than 6 bytes left counts as the end of the archive, not an error, so a few stray
    // trailing bytes are ignored.
    if (data_.size() - position_ < kMagicSize) {
        position_ = data_.size();
        return std::optional<CpioHeader>{};
    }
    const std::size_t magic_offset = position_;
    // Cannot fail: the check above guarantees 6 bytes.
    std::string_view magic = as_text(*take(kMagicSize));
    CpioHeader h;
    // Each header is parsed according to its own magic, whatever variant rewind detected.
    if (magic == kNewcMagic || magic == kNewcCrcMagic) {
        auto raw = take(kNewcHeaderSize - kMagicSize);
        if (!raw) return std::unexpected(std::move(raw.error()));
        if (auto parsed = parse_fields(as_text(*raw), kHex, [&](auto&& field) { newc_fields(h, field); }); !parsed)
            return std::unexpected(std::move(parsed.error()));
    } else if (magic == kOdcMagic) {
        auto raw = take(kOdcHeaderSize - kMagicSize);
        if (!raw) return std::unexpected(std::move(raw.error()));
        OdcRecord r;
        if (auto parsed = parse_fields(as_text(*raw), kOctal, [&](auto&& field) { odc_fields(r, field); }); !parsed)
            return std::unexpected(std::move(parsed.error()));
        h = r.header();
    } else {
        std::string shown = common::quoted(common::utf8_lossy(magic));
        return std::unexpected(
            PbzxError::invalid_cpio(fmt::format("Invalid CPIO magic at offset {}: {}", magic_offset, shown)));
    }

    // namesize counts the terminating NUL, so all of it is taken here.
    auto name = take(h.namesize);
    if (!name) return std::unexpected(std::move(name.error()));
    std::string_view text = as_text(*name);
    // Only the terminating NUL is dropped: a second one is part of the name (and refused by extraction).
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (auto bad = common::validate_utf8(text))
        return std::unexpected(PbzxError::invalid_cpio("Invalid filename: " + bad->message()));
    h.name.assign(text);
    // GNU cpio -H crc sums the data of regular files only; links and directories carry 0.
    check_.reset();
    if (magic == kNewcCrcMagic && h.type() == kTypeRegular) {
        check_ = h.check;
        check_name_ = h.name;
    }
    // newc pads header plus name to 4 bytes: namesize 11 gives 110 + 11 = 121 and 3 padding bytes;
    // namesize 2 gives 112 and none.
    if (magic != kOdcMagic) {
        if (auto pad = take(newc_padding(kNewcHeaderSize + std::uint64_t{h.namesize})); !pad)
            return std::unexpected(std::move(pad.error()));
    }
    return std::optional<CpioHeader>(std::move(h));
}

Result<std::span<const std::uint8_t>> CpioReader::read_data(std::uint64_t size) {
    auto data = take(size);
    if (!data) return data;
    if (check_) {
        const std::uint32_t expected = *check_;
        // Cleared before summing, so the check applies only to the first data read after its
        // header.
        check_.reset();
        std::uint32_t sum = 0;  // modulo 2^32, as the format defines it
        for (std::uint8_t b : *data) sum += b;
        if (sum != expected)
            return std::unexpected(PbzxError::corrupted_data(
                fmt::format("data sums to 0x{:08x}, not its check field 0x{:08x}: {}", sum, expected, check_name_)));
    }
    // Data padding follows the variant rewind detected, not the magic of the current entry.
    if (variant_ == CpioVariant::Newc) {
        if (auto pad = take(newc_padding(size)); !pad) return std::unexpected(std::move(pad.error()));
    }
    return data;
}

// Skipping goes through read_data, so a skipped "070702" file is still summed and a bad one fails
// the whole walk.
Result<void> CpioReader::skip_data(std::uint64_t size) {
    if (auto r = read_data(size); !r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<std::vector<FileEntry>> CpioReader::list() {
    std::vector<FileEntry> entries;
    auto start = rewind();
    if (!start) return std::unexpected(std::move(start.error()));
    // Empty data lists no entries rather than failing.
    if (!*start) return entries;
    for (;;) {
        auto next = read_header();
        if (!next) return std::unexpected(std::move(next.error()));
        // The walk ends at the trailer, or at the end of the data when there is no trailer.
        if (!*next || (*next)->is_trailer()) break;
        CpioHeader& h = **next;
        FileEntry e;
        e.size = h.filesize;
        e.mode = h.mode;
        e.mtime = h.mtime;
        e.uid = h.uid;
        e.gid = h.gid;
        e.is_dir = h.type() == kTypeDirectory;
        e.is_symlink = h.type() == kTypeSymlink;
        // A symlink's data is its target; a zero-size symlink gets no link_target.
        if (e.is_symlink && h.filesize > 0) {
            auto target = read_data(h.filesize);
            if (!target) return std::unexpected(std::move(target.error()));
            std::string_view t = as_text(*target);
            if (auto bad = common::validate_utf8(t))
                return std::unexpected(PbzxError::invalid_cpio("Invalid symlink target: " + bad->message()));
            e.link_target.emplace(t);
        } else if (auto r = skip_data(h.filesize); !r) {
            return std::unexpected(std::move(r.error()));
        }
        // The name is moved only after the data has been consumed, and is kept exactly as stored.
        e.path = std::move(h.name);
        entries.push_back(std::move(e));
    }
    return entries;
}

// The first entry whose stored name equals `path` exactly is used; no "./" or slash is normalised.
Result<std::vector<std::uint8_t>> CpioReader::extract_file(std::string_view path) {
    auto start = rewind();
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) return std::unexpected(PbzxError::file_not_found(std::string(path)));
    for (;;) {
        auto next = read_header();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next || (*next)->is_trailer()) return std::unexpected(PbzxError::file_not_found(std::string(path)));
        const CpioHeader& h = **next;
        if (h.name == path) {
            if (h.type() == kTypeDirectory)
                return std::unexpected(PbzxError::invalid_path(fmt::format("'{}' is a directory", path)));
            auto data = read_data(h.filesize);
            if (!data) return std::unexpected(std::move(data.error()));
            // An empty newc regular file with several links may have its data stored under another
            // of its names, so that entry is looked up.
            if (data->empty() && is_newc_link(h)) return linked_data(h);
            return std::vector<std::uint8_t>(data->begin(), data->end());
        }
        if (auto r = skip_data(h.filesize); !r) return std::unexpected(std::move(r.error()));
    }
}

// Only newc is resolved this way; odc entries carry their own data.
bool CpioReader::is_newc_link(const CpioHeader& h) const {
    return variant_ == CpioVariant::Newc && h.type() == kTypeRegular && h.nlink > 1;
}

// Rewinds and moves the cursor, so it must be the last step of the walk that calls it.
Result<std::vector<std::uint8_t>> CpioReader::linked_data(const CpioHeader& name) {
    // newc stores a hard-linked file's data with one of its names (the last): found by device and inode,
    // wherever it lies. A file none of whose names carries data is empty.
    if (auto start = rewind(); !start) return std::unexpected(std::move(start.error()));
    for (;;) {
        auto next = read_header();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next || (*next)->is_trailer()) return std::vector<std::uint8_t>{};
        const CpioHeader& h = **next;
        // Same inode and device, and data present: the first such entry's bytes are returned.
        const bool carrier = is_newc_link(h) && h.filesize > 0 && h.ino == name.ino && h.devmajor == name.devmajor &&
                             h.devminor == name.devminor;
        if (!carrier) {
            if (auto r = skip_data(h.filesize); !r) return std::unexpected(std::move(r.error()));
            continue;
        }
        auto data = read_data(h.filesize);
        if (!data) return std::unexpected(std::move(data.error()));
        return std::vector<std::uint8_t>(data->begin(), data->end());
    }
}

// Strips at most one leading "./" and then one '/': "./usr/bin" gives "usr/bin", "//x" gives "/x",
// and "." gives the empty string.
std::string normalize_cpio_path(std::string_view name) {
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name.starts_with('/')) name.remove_prefix(1);
    if (name == ".") return {};
    return std::string(name);
}

PbzxError path_refused(common::PathRefusal why, std::string_view path) {
    // Traversal gets its own text; any other refusal is reported with the NUL-character text.
    if (why == common::PathRefusal::Traversal)
        return PbzxError::invalid_path(fmt::format("Path traversal detected: {}", path));
    return PbzxError::invalid_path(fmt::format("Path contains a NUL character: {}", common::quoted(path)));
}

// All leading slashes are dropped first, so an absolute name extracts relative to the destination;
// an error quotes the path without them.
Result<std::string> sanitize_path(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    auto parts = common::normalize_relative(path);
    if (!parts) return std::unexpected(path_refused(parts.error(), path));
    return common::join_components(*parts);
}

}  // namespace pbzx
