/*
 * Picks which partition of a disk image to read. `largest` is the shared selection rule: the
 * biggest block-map sector count among entries that pass a filter. The main and HFS choosers
 * filter on entry names. choose_filesystem_partition classifies entries by name, and only when no
 * name helps does it decompress each entry's first bytes through decompress_entry_prefix and check
 * on-disk signatures in filesystem_kind_from_content. Read failures during that sniffing are held
 * back and returned only when no partition qualifies.
 */
#include "udif/partition_choice.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "udif/decompress.hpp"
#include "udif/partition.hpp"

namespace udif {

namespace {

// TN1150: the volume header sits 1024 bytes into the volume and starts with its signature.
constexpr std::uint64_t kHfsSignatureOffset = 1024;
constexpr char kHfsPlusSignature[] = "H+";
constexpr char kHfsxSignature[] = "HX";
// The APFS reference: block 0 holds a container superblock whose nx_magic follows the 32-byte object
// header.
constexpr std::uint64_t kApfsMagicOffset = 32;
constexpr char kApfsMagic[] = "NXSB";
// 1026 bytes reach the end of the two-byte HFS signature and also cover the APFS magic at bytes 32
// to 35.
constexpr std::uint64_t kSniffLength = kHfsSignatureOffset + 2;

// Largest block-map sector count among entries accepted by `pick`; ties go to the later entry.
template <class Entries, class Pick>
const PartitionEntry* largest(const Entries& entries, Pick pick) {
    const PartitionEntry* best = nullptr;
    for (const auto& e : entries)
        if (pick(e) && (!best || e.mish.sector_count >= best->mish.sector_count)) best = &e;
    return best;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool bytes_at(const std::vector<std::uint8_t>& data, std::uint64_t offset, std::string_view expected) {
    // Returns false rather than reading out of range when the buffer ends before the signature
    // does, as it can for a partition smaller than the sniff length.
    return data.size() >= offset + expected.size() &&
           std::memcmp(data.data() + offset, expected.data(), expected.size()) == 0;
}

std::optional<FilesystemKind> kind_from_name(const PartitionEntry& e) {
    switch (partition_type_from_name(e.name)) {
        case PartitionType::Hfs:
        case PartitionType::Hfsx: return FilesystemKind::Hfs;
        case PartitionType::Apfs: return FilesystemKind::Apfs;
        case PartitionType::Other: break;
    }
    return std::nullopt;
}

}  // namespace

Result<const PartitionEntry*> DmgReader::main_partition_entry() const {
    // Only an image with no entries fails here; with at least one entry the fallback below always
    // finds one, so a success never carries null.
    if (entries_.empty()) return std::unexpected(MorvError::file_not_found("no partitions found"));
    const PartitionEntry* best = largest(entries_, [](const PartitionEntry& e) {
        // "Apple_HFS" also matches HFSX entry names.
        return contains(e.name, "Apple_HFS") || contains(e.name, "Apple_APFS");
    });
    if (!best) best = largest(entries_, [](const PartitionEntry&) { return true; });
    return best;
}

Result<const PartitionEntry*> DmgReader::hfs_partition_entry() const {
    const PartitionEntry* best =
        largest(entries_, [](const PartitionEntry& e) { return contains(e.name, "Apple_HFS"); });
    // Unlike main_partition_entry there is no fallback, so an image holding only APFS or other
    // partitions fails here.
    if (!best) return std::unexpected(MorvError::file_not_found("no HFS+/HFSX partition found"));
    return best;
}

Result<std::int32_t> DmgReader::main_partition_id() const {
    auto entry = main_partition_entry();
    if (!entry) return std::unexpected(entry.error());
    return (*entry)->id;
}

Result<std::int32_t> DmgReader::hfs_partition_id() const {
    auto entry = hfs_partition_entry();
    if (!entry) return std::unexpected(entry.error());
    return (*entry)->id;
}

Result<std::vector<std::uint8_t>> decompress_entry_prefix(DmgReader& reader, const PartitionEntry& entry,
                                                          std::uint64_t length) {
    auto plan = plan_partition(reader, entry);
    if (!plan) return std::unexpected(plan.error());
    // The length is clamped to the partition's size, so a short partition yields a short buffer:
    // asking 1026 bytes of a 512-byte partition returns 512, and the HFS signature check then
    // fails on length.
    length = std::min(length, plan->size);
    // Gaps and zero runs are zeros already.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    for (const Stretch& s : stretches_of(*plan)) {
        // Stopping at the first stretch that starts at or past the requested length relies on
        // stretches coming in rising out_offset order.
        if (s.out_offset >= length) break;
        if (s.out_len == 0) continue;  // reaches into none of them
        // Example: with length 1026, a stretch at offset 1000 of 4096 bytes gives wanted = 26.
        const std::uint64_t wanted = std::min(s.out_len, length - s.out_offset);
        std::span<std::uint8_t> into(out.data() + s.out_offset, static_cast<std::size_t>(wanted));
        // Only a decoded stretch that is cut short goes through the temporary buffer; one wanted
        // whole is written straight into out.
        if (s.kind == StretchKind::Decoded && wanted < s.out_len) {
            // A compressed run decodes whole; both of its sizes were bounded by plan_partition. A raw run
            // has no size limit, and only what is wanted of it is read.
            std::vector<std::uint8_t> decoded(static_cast<std::size_t>(s.out_len));
            if (auto r = make_stretch(reader, s, decoded, true); !r) return std::unexpected(r.error());
            std::memcpy(into.data(), decoded.data(), into.size());
        } else if (auto r = make_stretch(reader, s, into, true); !r) {
            return std::unexpected(r.error());
        }
    }
    return out;
}

Result<std::optional<FilesystemKind>> filesystem_kind_from_content(DmgReader& reader, const PartitionEntry& entry) {
    // A read or decode failure comes back as an error, distinct from a readable prefix that
    // carries no known signature, which gives nullopt.
    auto head = decompress_entry_prefix(reader, entry, kSniffLength);
    if (!head) return std::unexpected(head.error());
    // HFS+ and HFSX are tested first, so a prefix showing both an HFS signature and the APFS magic
    // counts as HFS.
    if (bytes_at(*head, kHfsSignatureOffset, kHfsPlusSignature) || bytes_at(*head, kHfsSignatureOffset, kHfsxSignature))
        return FilesystemKind::Hfs;
    if (bytes_at(*head, kApfsMagicOffset, kApfsMagic)) return FilesystemKind::Apfs;
    return std::nullopt;
}

Result<std::optional<FilesystemPartition>> choose_filesystem_partition(DmgReader& reader,
                                                                       std::optional<FilesystemKind> only) {
    const std::vector<PartitionEntry>& entries = reader.entries();
    std::vector<std::optional<FilesystemKind>> kinds;
    kinds.reserve(entries.size());
    // Classifying by name costs no reads.
    for (const auto& e : entries) kinds.push_back(kind_from_name(e));
    const bool named = std::any_of(kinds.begin(), kinds.end(), [](const auto& k) { return k.has_value(); });

    std::optional<MorvError> unreadable;
    // Content is sniffed only if no entry at all is named HFS or APFS, so a single named entry
    // spares every other entry from being read.
    if (!named) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto kind = filesystem_kind_from_content(reader, entries[i]);
            if (kind) {
                kinds[i] = *kind;
            } else if (!unreadable) {
                // Only the first failure is kept, and the loop goes on so the remaining entries
                // can still be classified.
                unreadable = std::move(kind.error());
            }
        }
    }

    // The index comes from pointer arithmetic, which holds because largest iterates this same
    // vector by reference.
    auto kind_of = [&](const PartitionEntry& e) { return kinds[static_cast<std::size_t>(&e - entries.data())]; };
    // HFS is tried before APFS, so an image holding both yields its largest HFS entry; `only`
    // limits the search to one kind.
    for (FilesystemKind kind : {FilesystemKind::Hfs, FilesystemKind::Apfs}) {
        if (only && *only != kind) continue;
        if (const PartitionEntry* best = largest(entries, [&](const PartitionEntry& e) { return kind_of(e) == kind; }))
            return FilesystemPartition{best, kind};
    }
    // A read failure surfaces only when nothing matched, so one unreadable entry does not block
    // choosing another.
    if (unreadable) return std::unexpected(std::move(*unreadable));
    // An empty optional means no partition of a wanted kind exists, as opposed to an error.
    return std::optional<FilesystemPartition>{};
}

}  // namespace udif
