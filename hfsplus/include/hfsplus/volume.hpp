#pragma once
// HfsVolume: one HFS+ or HFSX volume opened read-only over a byte source whose byte 0 is the volume's
// first byte. Only the volume header and the two B-tree header records are kept; every call reads the
// catalog again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "common/byte_source.hpp"
#include "common/sink.hpp"
#include "hfsplus/btree.hpp"
#include "hfsplus/catalog.hpp"
#include "hfsplus/entries.hpp"
#include "hfsplus/error.hpp"
#include "hfsplus/volume_header.hpp"

namespace hfsplus {

// TN1150 "Hard Links": the folder at the root that holds the iNode files of hard-linked files. Its name
// begins with four NUL units so that no one stumbles on it.
inline constexpr char16_t kPrivateDataFolderUnits[] = u"\0\0\0\0HFS+ Private Data";
inline constexpr std::u16string_view kPrivateDataFolderName(kPrivateDataFolderUnits,
                                                            std::size(kPrivateDataFolderUnits) - 1);
// Walk paths are bounded: deeper than any path macOS itself can open, and it keeps the walk's memory a
// small multiple of the catalog's size even when a hostile catalog nests folders thousands deep.
inline constexpr std::size_t kMaxWalkPathBytes = 16 * 1024;

// A walk entry with the catalog record behind it: for a file, the record whose data fork holds its bytes
// (for a hard link, its iNode file's record), so that the file can be read without resolving its path.
struct RecordEntry : DirEntry {
    std::optional<catalog::CatalogFile> file;
    bool directory_link = false;  // a directory hard link, listed as its directory
    // Set by walks: the id of the first file walked whose data fork has the same runs and logical size
    // as this file's (a hard link written as a second file record). None when the data is the file's
    // own, and always for an empty data fork.
    std::optional<std::uint32_t> shares_data_of;
};
struct WalkRecord {
    std::string path;
    RecordEntry entry;
};

// FIFOs, devices and sockets: listed as files, with no data of their own.
inline bool is_special_file(const WalkRecord& r) { return r.entry.file && r.entry.file->is_special(); }

class HfsVolume {
public:
    static Result<HfsVolume> open(std::unique_ptr<common::ByteSource> source);
    static Result<HfsVolume> open(const std::string& path);

    HfsVolume(HfsVolume&&) noexcept = default;
    HfsVolume& operator=(HfsVolume&&) noexcept = default;

    const VolumeHeader& header() const { return header_; }
    const btree::BTreeHeader& catalog_header() const { return catalog_header_; }
    const btree::BTreeHeader& extents_header() const { return extents_header_; }
    catalog::NameOrder name_order() const { return name_order_; }
    common::ByteSource& source() const { return *source_; }
    // `nodes`: the node cache of the operation that asks, if it keeps one.
    catalog::CatalogTree catalog(btree::NodeCache* nodes = nullptr) const {
        return {*source_, catalog_header_, name_order_, nodes};
    }

    // Entries of the folder at `path` in catalog order ("" and "/" are the root folder). A path naming
    // a file is NotADirectory with the path as given.
    Result<std::vector<DirEntry>> list_directory(std::string_view path) const;
    Result<HfsFileStat> stat(std::string_view path) const;
    // Every entry below the root folder, depth first in pre-order. A directory hard link walks as its
    // directory, the children under the link's path. Refused as CorruptedData: an empty name, a folder
    // met again other than through a directory hard link, a link that leads back into itself, and extents
    // that share blocks with those of another file (HFS+ never shares blocks), unless they are the same
    // fork: the same runs and logical size as a fork of the same kind (a hard link stored as a second
    // file record; walk_records reports it in `shares_data_of`).
    Result<std::vector<WalkEntry>> walk() const;
    Result<std::vector<WalkRecord>> walk_records() const;
    // False only when the path does not exist; a damaged catalog or a file inside the path is an error.
    Result<bool> exists(std::string_view path) const;

    Result<std::vector<std::uint8_t>> read_file(std::string_view path) const;
    Result<std::uint64_t> read_file_to(std::string_view path, common::Sink& sink) const;
    // The file record whose data fork holds the file's bytes: for a hard link, its iNode file's record.
    // A folder, or a file whose data is compressed in an attribute, is refused.
    Result<catalog::CatalogFile> resolve_path_to_file(std::string_view path) const;
    // Streams the data fork of a file record as walk_records gives it; `path` names the file in errors.
    Result<std::uint64_t> read_record_to(const catalog::CatalogFile& file, std::string_view path,
                                         common::Sink& sink) const;

    // The iNode file a hard-link record stands for; none when the record is no hard link.
    Result<std::optional<catalog::CatalogFile>> hard_link_target(const catalog::CatalogFile& file) const;

private:
    HfsVolume(std::unique_ptr<common::ByteSource> source, VolumeHeader header, btree::BTreeHeader catalog,
              btree::BTreeHeader extents);
    // With `keep_records`, each file entry carries its data record (walk_records); listings and plain
    // walks leave it out, so that they hold no more than their entries.
    Result<std::vector<RecordEntry>> list_folder_entries(std::uint32_t folder_id, bool keep_records,
                                                         btree::NodeCache* nodes = nullptr) const;
    // Each entry of the walk in order, with its path.
    using WalkVisitor = std::function<void(std::string&& path, RecordEntry&& entry)>;
    Result<void> walk_entries(bool keep_records, const WalkVisitor& visit) const;

    std::unique_ptr<common::ByteSource> source_;
    VolumeHeader header_;
    btree::BTreeHeader catalog_header_;
    btree::BTreeHeader extents_header_;
    catalog::NameOrder name_order_ = catalog::NameOrder::CaseFolding;
};

}  // namespace hfsplus
