#pragma once
// Object maps (omap_phys_t): the container's and each volume's translation of virtual object ids into
// physical block numbers, kept in a physical B-tree of (oid, xid) -> (flags, size, paddr) entries.

#include <cstdint>

#include "apfs/error.hpp"
#include "common/byte_source.hpp"
#include "common/endian.hpp"

namespace apfs::omap {

inline constexpr std::uint32_t kOmapKeySize = 16;  // omap_key_t
inline constexpr std::uint32_t kOmapValSize = 16;  // omap_val_t

// The root block of the map's B-tree (om_tree_oid), read from the object-map object at `omap_oid`.
Result<std::uint64_t> read_omap_tree_root(common::ByteSource& source, std::uint64_t omap_oid, std::uint32_t block_size);

// The physical block of `oid`. Entries are told apart only by transaction id; snapshot trees are not used.
Result<std::uint64_t> omap_lookup(common::ByteSource& source, std::uint64_t omap_root, std::uint32_t block_size,
                                  std::uint64_t oid);

// The paddr of one omap_val_t.
Result<std::uint64_t> parse_omap_val(common::Bytes value);

}  // namespace apfs::omap
