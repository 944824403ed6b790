#pragma once
// Object maps (omap_phys_t): the container's and each volume's translation of virtual object ids into
// physical block numbers, kept in a physical B-tree of (oid, xid) -> (flags, size, paddr) entries.

#include <cstdint>

#include "apfs/error.hpp"
#include "common/byte_source.hpp"
#include "common/endian.hpp"

namespace apfs::btree {
class SearchCache;
}  // namespace apfs::btree

namespace apfs::omap {

inline constexpr std::uint32_t kOmapKeySize = 16;  // omap_key_t
inline constexpr std::uint32_t kOmapValSize = 16;  // omap_val_t
// OMAP_VAL_DELETED: a placeholder left when the object was deleted; it maps to nothing.
inline constexpr std::uint32_t kOmapValDeleted = 0x1;

// One object map as a search uses it: the root block of its B-tree, and the transaction the reader
// looks at. Mappings newer than that transaction belong to a later state than the one being read (a
// checkpoint the container did not finish, or the volume beyond its superblock).
struct ObjectMap {
    std::uint64_t root = 0;
    std::uint64_t xid = 0;
};

// The root block of the map's B-tree (om_tree_oid), read from the object-map object at `omap_oid`.
Result<std::uint64_t> read_omap_tree_root(common::ByteSource& source, std::uint64_t omap_oid, std::uint32_t block_size);

// The physical block of `oid` as of the map's transaction: the newest mapping whose xid is not greater,
// deleted placeholders passed over. Snapshot trees are not used. A mapping to block 0 (the container
// superblock, never an object of a map) is CorruptedData.
// `cache`, when given, keeps the map's nodes for the rest of the caller's operation.
Result<std::uint64_t> omap_lookup(common::ByteSource& source, const ObjectMap& map, std::uint32_t block_size,
                                  std::uint64_t oid, btree::SearchCache* cache = nullptr);

// The paddr of one omap_val_t.
Result<std::uint64_t> parse_omap_val(common::Bytes value);

}  // namespace apfs::omap
