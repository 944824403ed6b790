#include "apfs/omap.hpp"

#include <fmt/format.h>

#include "apfs/btree.hpp"
#include "apfs/object.hpp"
#include "btree_search.hpp"
#include "cursor.hpp"

namespace apfs::omap {

namespace {
constexpr std::size_t kTreeRootOffset = 48;  // after flags, snapshot count, tree type, snapshot tree type
constexpr std::size_t kPaddrOffset = 8;
}  // namespace

Result<std::uint64_t> read_omap_tree_root(common::ByteSource& source, std::uint64_t omap_oid,
                                          std::uint32_t block_size) {
    auto block = object::read_block(source, omap_oid, block_size);
    if (!block) return std::unexpected(block.error());
    // The header is neither parsed nor verified; a block too short for it fails like any short field.
    Cursor c(*block);
    if (auto r = c.skip(kTreeRootOffset); !r) return std::unexpected(r.error());
    return c.u64();
}

Result<std::uint64_t> parse_omap_val(common::Bytes value) {
    if (value.size() < kOmapValSize) return std::unexpected(ApfsError::invalid_btree("omap value too short"));
    return common::le64(value, kPaddrOffset);
}

Result<std::uint64_t> omap_lookup(common::ByteSource& source, const ObjectMap& map, std::uint32_t block_size,
                                  std::uint64_t oid, btree::SearchCache* cache) {
    // The map holds one entry per (oid, xid) in that order, an older one for every snapshot or checkpoint
    // that still needs it. A lookup by oid alone would stop at whichever entry its leaf holds first, so
    // every entry of the oid is gathered (they are adjacent, normally in one leaf) and the one that was
    // current at the map's transaction is kept.
    std::optional<std::uint64_t> best_xid;
    std::uint64_t best_paddr = 0;
    // A value error is reported once the whole scan has succeeded, as the tree's own errors come first.
    std::optional<ApfsError> bad_value;
    auto visited = btree::detail::visit(
        source, map.root, block_size, kOmapKeySize, kOmapValSize, btree::detail::OmapKeyOrder{oid}, std::nullopt,
        [&](common::Bytes key, common::Bytes value) -> Result<bool> {
            if (bad_value || key.size() < kOmapKeySize) return true;
            const std::uint64_t xid = common::le64(key, 8);
            if (xid > map.xid || (best_xid && xid < *best_xid)) return true;
            auto paddr = parse_omap_val(value);
            if (!paddr) {
                bad_value = std::move(paddr.error());
                return true;
            }
            if (common::le32(value, 0) & kOmapValDeleted) return true;
            best_xid = xid;
            best_paddr = *paddr;
            return true;
        },
        cache);
    if (!visited) return std::unexpected(visited.error());
    if (bad_value) return std::unexpected(std::move(*bad_value));
    if (!best_xid)
        return std::unexpected(ApfsError::corrupted_data(fmt::format("OMAP lookup failed: OID {} not found", oid)));
    if (best_paddr == 0)
        return std::unexpected(ApfsError::corrupted_data(fmt::format("OMAP lookup: OID {} resolved to paddr 0", oid)));
    return best_paddr;
}

}  // namespace apfs::omap
