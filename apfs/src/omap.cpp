#include "apfs/omap.hpp"

#include <fmt/format.h>

#include "apfs/btree.hpp"
#include "apfs/object.hpp"
#include "cursor.hpp"

namespace apfs::omap {

namespace {
constexpr std::size_t kTreeRootOffset = 48;  // after flags, snapshot count, tree type, snapshot tree type
constexpr std::size_t kPaddrOffset = 8;
}  // namespace

Result<std::uint64_t> read_omap_tree_root(common::ByteSource& source, std::uint64_t omap_oid, std::uint32_t block_size) {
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

Result<std::uint64_t> omap_lookup(common::ByteSource& source, std::uint64_t omap_root, std::uint32_t block_size,
                                  std::uint64_t oid) {
    const auto compare = btree::compare_omap_key(oid);
    auto found = btree::btree_lookup(source, omap_root, block_size, kOmapKeySize, kOmapValSize, compare, std::nullopt);
    if (!found) return std::unexpected(found.error());
    if (*found) return parse_omap_val(**found);

    // Entries of one id may spread over several leaves, and the descent reaches only the last leaf whose
    // first key is not greater; the scan finds them wherever they are and keeps the newest.
    auto entries = btree::btree_scan(source, omap_root, block_size, kOmapKeySize, kOmapValSize, compare, std::nullopt);
    if (!entries) return std::unexpected(entries.error());
    if (entries->empty())
        return std::unexpected(ApfsError::corrupted_data(fmt::format("OMAP lookup failed: OID {} not found", oid)));
    std::uint64_t best_xid = 0;
    std::uint64_t best_paddr = 0;
    for (const auto& [key, value] : *entries) {
        if (key.size() < kOmapKeySize) continue;
        const std::uint64_t xid = common::le64(key, 8);
        if (xid < best_xid) continue;
        auto paddr = parse_omap_val(value);
        if (!paddr) return std::unexpected(paddr.error());
        best_xid = xid;
        best_paddr = *paddr;
    }
    if (best_paddr == 0)
        return std::unexpected(ApfsError::corrupted_data(fmt::format("OMAP lookup: OID {} resolved to paddr 0", oid)));
    return best_paddr;
}

}  // namespace apfs::omap
