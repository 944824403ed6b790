/*
 * Opens a disk image and lists its partitions. The trailer is read first, because it gives every
 * offset. Segmented images are refused and the data-fork range is checked against the file size.
 * When asked and a checksum is stored, the data fork is verified by CRC before the property list
 * is read. parse_plist descends from the root through resource-fork to the blkx array and builds
 * one PartitionEntry per dictionary, decoding its mish header from Data. The master checksum is
 * then checked against those entries, and the finished reader serves linear lookups by ID or name
 * and size summaries.
 */
#include "udif/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/checked.hpp"
#include "common/pool.hpp"
#include "udif/checksum.hpp"
#include "udif/plist.hpp"

namespace udif {

namespace {

// The data-fork CRC is computed in pieces of this size, so opening costs no memory proportional to the
// image (a piece per pool thread at most).
constexpr std::size_t kChecksumPiece = 4 << 20;

// Decimal text with an optional sign and at least one digit, nothing else; anything malformed or out of
// range is 0, as the property lists of old images carry all sorts of values here.
template <class T>
T parse_decimal_or_zero(std::string_view text, bool allow_minus) {
    // "+5" gives 5 and "++5" gives 0. "-" gives 0, and so does "-3" when allow_minus is false,
    // since a minus sign is honoured only for signed fields.
    bool plus = false;
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        plus = true;
    }
    if (text.empty() || text[0] == '+') return 0;
    if (text[0] == '-' && (plus || !allow_minus || text.size() == 1)) return 0;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Trailing junk or overflow yields 0, so "3000000000" for an int32 ID becomes 0 rather than an
    // error.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::uint32_t parse_attributes(std::string_view text) {
    // Only a lowercase "0x" is taken as hexadecimal: "0x50" gives 80, while "0X50" goes to the
    // decimal path and yields 0.
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
        if (!text.empty() && text[0] == '+') text.remove_prefix(1);
        if (text.empty() || text[0] == '+' || text[0] == '-') return 0;
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
        if (ec != std::errc() || end != text.data() + text.size()) return 0;
        return value;
    }
    return parse_decimal_or_zero<std::uint32_t>(text, false);
}

// Returns nullptr for a missing key or a non-string value. The caller then leaves the entry's
// default in place.
const std::string* string_value(const plist::Value& dict, std::string_view key) {
    const plist::Value* v = dict.find(key);
    return (v && v->type == plist::Value::Type::String) ? &v->string : nullptr;
}

Result<void> verify_data_fork(common::ByteSource& source, const KolyHeader& h) {
    // Pieces are read and summed on the pool, each into a buffer of its thread, and their CRCs joined in
    // order: the whole data fork is read at open, and one thread reading it is most of the open's time.
    const std::uint64_t length = h.data_fork_length;
    // The number of pieces rounds up: a 10 MiB fork gives three pieces of 4, 4 and 2 MiB. A zero
    // length gives no pieces, and the CRC stays 0.
    const std::size_t count = static_cast<std::size_t>(length / kChecksumPiece + (length % kChecksumPiece != 0));
    auto crcs = common::ordered_map<std::uint32_t, MorvError>(count, [&](std::size_t i) -> Result<std::uint32_t> {
        // The buffer is reused by every piece that runs on the same thread, so it never grows past
        // kChecksumPiece.
        thread_local std::vector<std::uint8_t> piece;
        const std::uint64_t done = std::uint64_t{i} * kChecksumPiece;
        // Only the last piece can be shorter than kChecksumPiece.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(kChecksumPiece, length - done));
        piece.resize(take);
        if (auto r = source.read_exact_at(h.data_fork_offset + done, piece); !r)
            return std::unexpected(MorvError::io(r.error()));
        return checksum::crc32(piece);
    });
    if (!crcs) return std::unexpected(std::move(crcs.error()));
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t done = std::uint64_t{i} * kChecksumPiece;
        // Each CRC is joined with the same piece length the lambda read, in index order, so the
        // result matches a CRC of the whole fork.
        crc = checksum::combine_crc32(crc, (*crcs)[i], std::min<std::uint64_t>(kChecksumPiece, length - done));
    }
    std::uint32_t expected = checksum::stored_value(h.data_checksum);
    if (crc != expected) return std::unexpected(MorvError::checksum_mismatch(expected, crc));
    return {};
}

}  // namespace

namespace reader {

// Only the path root → resource-fork → blkx is required. Name, ID and Attributes are optional, and
// Data is required in each entry.
Result<std::vector<PartitionEntry>> parse_plist(std::span<const std::uint8_t> bytes) {
    auto root = plist::parse(bytes);
    if (!root) return std::unexpected(MorvError::invalid_plist("plist parse error: " + root.error()));
    using Type = plist::Value::Type;
    if (root->type != Type::Dictionary) return std::unexpected(MorvError::invalid_plist("expected dictionary"));
    const plist::Value* fork = root->find("resource-fork");
    if (!fork || fork->type != Type::Dictionary)
        return std::unexpected(MorvError::invalid_plist("missing resource-fork"));
    const plist::Value* blkx = fork->find("blkx");
    if (!blkx || blkx->type != Type::Array) return std::unexpected(MorvError::invalid_plist("missing blkx array"));

    std::vector<PartitionEntry> entries;
    entries.reserve(blkx->array.size());
    for (const plist::Value& item : blkx->array) {
        if (item.type != Type::Dictionary)
            return std::unexpected(MorvError::invalid_plist("blkx entry not a dictionary"));
        PartitionEntry entry;
        if (const std::string* name = string_value(item, "Name")) entry.name = *name;
        if (const std::string* id = string_value(item, "ID")) entry.id = parse_decimal_or_zero<std::int32_t>(*id, true);
        if (const std::string* attrs = string_value(item, "Attributes")) entry.attributes = parse_attributes(*attrs);
        const plist::Value* data = item.find("Data");
        if (!data || data->type != Type::Data)
            return std::unexpected(MorvError::invalid_plist("missing Data in blkx entry"));
        // The raw Data bytes hold the entry's mish header and runs. A decoding error is passed on
        // unchanged.
        auto mish = MishHeader::from_bytes(data->data);
        if (!mish) return std::unexpected(mish.error());
        entry.mish = std::move(*mish);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace reader

Result<DmgReader> DmgReader::open_with_options(const std::string& path, bool verify) {
    auto file = common::FileSource::open(path);
    if (!file) return std::unexpected(MorvError::io(file.error()));
    return with_options(std::move(*file), verify);
}

Result<DmgReader> DmgReader::with_options(std::unique_ptr<common::ByteSource> source, bool verify) {
    auto trailer = KolyHeader::read(*source);
    if (!trailer) return std::unexpected(trailer.error());
    const KolyHeader& h = *trailer;
    // Segment counts 0 and 1 both mean a single file (real images carry both).
    if (h.segment_count > 1) return std::unexpected(MorvError::unsupported("segmented image"));
    const std::uint64_t file_size = source->size();
    // The fork range is checked before any read, so a trailer pointing past the end fails early as
    // a short read.
    if (!common::range_within(h.data_fork_offset, h.data_fork_length, file_size))
        return std::unexpected(MorvError::io(common::short_read()));

    // Verification runs only when asked and when the trailer holds a checksum.
    if (verify && checksum::has_checksum(h.data_checksum_type, h.data_checksum))
        if (auto r = verify_data_fork(*source, h); !r) return std::unexpected(r.error());

    // The size is capped before the read, so a hostile length never allocates its buffer.
    if (h.xml_length > kMaxPlistSize)
        return std::unexpected(
            MorvError::invalid_plist(fmt::format("property list too large: {} bytes", h.xml_length)));
    auto xml = common::read_vector_at(*source, h.xml_offset, h.xml_length);
    if (!xml) return std::unexpected(MorvError::io(xml.error()));
    auto entries = reader::parse_plist(*xml);
    if (!entries) return std::unexpected(entries.error());

    if (verify && checksum::has_checksum(h.master_checksum_type, h.master_checksum)) {
        // The master checksum covers the first four bytes of each entry's mish checksum, joined in
        // blkx order: three partitions give 12 bytes.
        std::vector<std::uint8_t> firsts;
        firsts.reserve(entries->size() * 4);
        for (const auto& e : *entries)
            firsts.insert(firsts.end(), e.mish.checksum.begin(), e.mish.checksum.begin() + 4);
        if (auto r = checksum::verify_crc32(h.master_checksum_type, h.master_checksum, firsts); !r)
            return std::unexpected(r.error());
    }
    return DmgReader(std::move(source), h, std::move(*entries));
}

// A linear search that returns the first entry with that ID.
Result<const PartitionEntry*> DmgReader::find_by_id(std::int32_t id) const {
    for (const auto& e : entries_)
        if (e.id == id) return &e;
    return std::unexpected(MorvError::file_not_found(fmt::format("partition {}", id)));
}

Result<const PartitionEntry*> DmgReader::find_by_name(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.name == name) return &e;
    return std::unexpected(MorvError::file_not_found(std::string(name)));
}

// The size is sectors times kSectorSize. The compressed size adds up the stored length of every
// run, and the type is worked out from the name alone.
PartitionInfo partition_info(const PartitionEntry& entry) {
    PartitionInfo info;
    info.name = entry.name;
    info.id = entry.id;
    info.sector_count = entry.mish.sector_count;
    info.size = entry.mish.sector_count * kSectorSize;
    for (const auto& run : entry.mish.runs) info.compressed_size += run.compressed_length;
    info.partition_type = partition_type_from_name(entry.name);
    return info;
}

}  // namespace udif
