/*
 * Builds small APFS container images in memory for the reader's tests. Little-endian field writers
 * fill blocks that `Image::block` hands out, growing the image with zeros as needed, and every
 * object writer ends by sealing its block with a Fletcher-64 checksum. Record helpers encode
 * inode, directory, xattr and extent keys and values. `build_container` sorts those records,
 * places them in a single root leaf or under a one-level index, and maps the nodes' virtual oids
 * through a volume object map. It then writes the volume superblock and the container object map,
 * and writes the container superblock at block 0 last.
 */
#include "image_builder.hpp"

#include <algorithm>
#include <stdexcept>

namespace apfstest {

namespace {

// Stores the low `width` bytes of `v` little-endian, so `put(b, 36, 4096, 4)` writes 00 10 00 00.
// It throws before writing anything if the field would end past the span.
void put(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v, std::size_t width) {
    if (at + width > b.size()) throw std::out_of_range("builder field outside its block");
    for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append(Bytes& out, std::uint64_t v, std::size_t width) {
    // Widths over 8 pad with zeros, which is how `append(v, 0, 24)` emits 24 zero bytes; the `i <
    // 8` guard keeps the shift below 64.
    for (std::size_t i = 0; i < width; ++i) out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
}

// Reads the first 8 key bytes as a little-endian value that holds the oid and type. Every key made
// by `key_header` is at least 8 bytes long.
std::uint64_t key_oid(const Bytes& key) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | key[static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

// Grows `bytes` with zeros up to the end of block `n`, so blocks can be written in any order. A
// span returned earlier is invalidated when a later call resizes the vector.
std::span<std::uint8_t> Image::block(std::uint64_t n) {
    const std::size_t end = static_cast<std::size_t>((n + 1) * block_size);
    if (bytes.size() < end) bytes.resize(end, 0);
    return std::span<std::uint8_t>(bytes).subspan(static_cast<std::size_t>(n * block_size), block_size);
}

// Starts at byte 8 so the stored checksum is left out. It ignores a tail shorter than 4 bytes and
// puts `check1` in the low half of the result.
std::uint64_t fletcher64(std::span<const std::uint8_t> object) {
    // Written out from the APFS reference, independently of the reader's own copy.
    const std::uint64_t mod = 0xFFFFFFFFULL;
    std::uint64_t sum1 = 0, sum2 = 0;
    for (std::size_t i = 8; i + 4 <= object.size(); i += 4) {
        const std::uint64_t word = std::uint64_t{object[i]} | (std::uint64_t{object[i + 1]} << 8) |
                                   (std::uint64_t{object[i + 2]} << 16) | (std::uint64_t{object[i + 3]} << 24);
        sum1 = (sum1 + word) % mod;
        sum2 = (sum2 + sum1) % mod;
    }
    const std::uint64_t check1 = mod - ((sum1 + sum2) % mod);
    const std::uint64_t check2 = mod - ((sum1 + check1) % mod);
    return (check2 << 32) | check1;
}

// Must run after every other field of the block is written; any later write leaves the stored
// checksum stale.
void Image::seal(std::uint64_t n) {
    auto b = block(n);
    put(b, 0, fletcher64(b), 8);
}

// Bytes 0–7 are left for `seal`, and the 4 bytes after the type stay zero.
void put_header(std::span<std::uint8_t> object, std::uint64_t oid, std::uint64_t xid, std::uint32_t type) {
    put(object, 8, oid, 8);
    put(object, 16, xid, 8);
    put(object, 24, type, 4);
}

void write_nxsb(Image& image, std::uint64_t n, const NxFields& f) {
    auto b = image.block(n);
    std::fill(b.begin(), b.end(), 0);
    put_header(b, 1, f.xid, f.type);
    put(b, 32, f.magic, 4);
    put(b, 36, f.block_size, 4);
    // A `block_count` of 0 means the image's current size in blocks. Because `build_container`
    // writes this superblock last, that count covers every block written.
    put(b, 40, f.block_count ? f.block_count : image.bytes.size() / image.block_size, 8);
    put(b, 104, f.xp_desc_blocks, 4);
    put(b, 112, f.xp_desc_base, 8);
    put(b, 160, f.omap_oid, 8);
    put(b, 180, f.max_file_systems, 4);
    // Each volume oid takes an 8-byte slot starting at offset 184.
    for (std::size_t i = 0; i < f.fs_oids.size(); ++i) put(b, 184 + 8 * i, f.fs_oids[i], 8);
    image.seal(n);
}

void write_apsb(Image& image, std::uint64_t n, const ApsbFields& f) {
    auto b = image.block(n);
    std::fill(b.begin(), b.end(), 0);
    put_header(b, kVolumeOid, f.xid, 0x0000000D);  // OBJECT_TYPE_FS, virtual
    put(b, 32, f.magic, 4);
    put(b, 56, f.incompatible_features, 8);
    put(b, 264, f.fs_flags, 8);
    put(b, 128, f.omap_oid, 8);
    put(b, 136, f.root_tree_oid, 8);
    put(b, 184, f.num_files, 8);
    put(b, 192, f.num_directories, 8);
    put(b, 200, f.num_symlinks, 8);
    // Names longer than 256 bytes are cut. The block was zeroed first, so a shorter name is
    // followed by a NUL.
    std::copy_n(f.name.begin(), std::min<std::size_t>(f.name.size(), 256), b.begin() + 704);
    image.seal(n);
}

void write_node(Image& image, std::uint64_t n, const NodeLayout& layout) {
    auto b = image.block(n);
    std::fill(b.begin(), b.end(), 0);
    // Flag bit 1 marks a root, 2 a leaf and 4 fixed-size entries, which changes the table entry
    // from 8 to 4 bytes.
    const bool root = layout.flags & 1, leaf = layout.flags & 2, fixed = layout.flags & 4;
    put_header(b, n, 1, root ? 0x40000002 : 0x40000003);  // btree root / btree node, physical
    put(b, 32, layout.flags, 2);
    put(b, 34, layout.level, 2);
    put(b, 36, layout.entries.size(), 4);
    const std::size_t entry = fixed ? 4 : 8;
    const std::size_t table = entry * layout.entries.size();
    put(b, 40, 0, 2);
    put(b, 42, table, 2);
    // Keys grow upward from just past the table of contents. Values grow downward from `val_end`,
    // which stops short of the 40-byte info trailer on a root, and each value offset is counted
    // back from `val_end`. For two 16-byte values in a 4096-byte root, `val_end` is 4056, so they
    // land at 4040 (offset 16) and 4024 (offset 32).
    const std::size_t key_start = 56 + table;
    const std::size_t val_end = b.size() - (root ? 40 : 0);
    std::size_t key_at = 0, val_used = 0;
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        const auto& [key, value] = layout.entries[i];
        std::copy(key.begin(), key.end(), b.begin() + static_cast<std::ptrdiff_t>(key_start + key_at));
        val_used += value.size();
        std::copy(value.begin(), value.end(), b.begin() + static_cast<std::ptrdiff_t>(val_end - val_used));
        const std::size_t t = 56 + entry * i;
        if (fixed) {
            put(b, t, key_at, 2);
            put(b, t + 2, val_used, 2);
        } else {
            put(b, t, key_at, 2);
            put(b, t + 2, key.size(), 2);
            put(b, t + 4, val_used, 2);
            // In an index node the value is a child oid, so its recorded length is 8.
            put(b, t + 6, leaf ? value.size() : 8, 2);
        }
        key_at += key.size();
        // Throws `std::length_error` once the key area reaches the value area.
        if (key_start + key_at > val_end - val_used) throw std::length_error("node overfull");
    }
    if (root) {
        // The trailer holds the node size, the key and value sizes (0 means variable), the entry
        // count and a node count of 1.
        const std::size_t info = b.size() - 40;
        put(b, info + 4, b.size(), 4);
        put(b, info + 8, layout.info_key_size, 4);
        put(b, info + 12, layout.info_val_size, 4);
        put(b, info + 24, layout.entries.size(), 8);
        put(b, info + 32, 1, 8);
    }
    image.seal(n);
}

Bytes le_bytes(std::uint64_t v, std::size_t width) {
    Bytes out;
    append(out, v, width);
    return out;
}

Bytes omap_key(std::uint64_t oid, std::uint64_t xid) {
    Bytes out;
    append(out, oid, 8);
    append(out, xid, 8);
    return out;
}

// Field order is flags, size, then physical address: 16 bytes, matching the `info_val_size` that
// `write_omap` declares.
Bytes omap_val(std::uint64_t paddr, std::uint32_t flags, std::uint32_t size) {
    Bytes out;
    append(out, flags, 4);
    append(out, size, 4);
    append(out, paddr, 8);
    return out;
}

void write_omap(Image& image, std::uint64_t omap_block, std::uint64_t tree_block,
                const std::vector<OmapEntry>& entries) {
    auto b = image.block(omap_block);
    std::fill(b.begin(), b.end(), 0);
    // The omap object records the tree's type at offset 40 and its block at 48. The tree is a
    // single fixed-entry root leaf, so callers pass the entries already sorted by oid.
    put_header(b, omap_block, 1, 0x4000000B);  // OBJECT_TYPE_OMAP, physical
    put(b, 40, 0x40000002, 4);
    put(b, 48, tree_block, 8);
    image.seal(omap_block);
    NodeLayout node{.flags = 1 | 2 | 4, .info_key_size = 16, .info_val_size = 16};
    for (const auto& e : entries)
        node.entries.emplace_back(omap_key(e.oid, e.xid), omap_val(e.paddr, e.flags, image.block_size));
    write_node(image, tree_block, node);
}

Bytes key_header(std::uint64_t oid, std::uint8_t type) {
    // The low 60 bits carry the oid and the top 4 the record type. Type 3 for oid 2 gives
    // 0x3000000000000002.
    return le_bytes((oid & 0x0FFFFFFFFFFFFFFFULL) | (std::uint64_t{type} << 60), 8);
}

Bytes inode_value(std::uint64_t parent, std::uint64_t private_id, std::uint16_t mode, std::uint64_t uncompressed,
                  std::optional<std::uint64_t> dstream_size, std::uint64_t create_time, std::uint64_t mod_time) {
    Bytes v;
    append(v, parent, 8);
    append(v, private_id, 8);
    append(v, create_time, 8);
    append(v, mod_time, 8);
    append(v, mod_time, 8);  // change time
    append(v, mod_time, 8);  // access time
    append(v, 0, 8);         // internal flags
    append(v, 1, 4);         // nlink / nchildren
    append(v, 0, 4);
    append(v, 0, 4);
    append(v, 0, 4);
    append(v, 99, 4);  // owner
    append(v, 20, 4);  // group
    append(v, mode, 2);
    append(v, 0, 2);
    append(v, uncompressed, 8);
    if (dstream_size) {
        append(v, 1, 2);    // one extended field
        append(v, 40, 2);   // bytes of data
        v.push_back(8);     // INO_EXT_TYPE_DSTREAM
        v.push_back(0x20);  // XF_SYSTEM_FIELD
        append(v, 40, 2);   // j_dstream_t
        append(v, *dstream_size, 8);
        // The allocated size is rounded up to 4096 whatever the image's block size, so 5000 bytes
        // gives 8192.
        append(v, (*dstream_size + 4095) / 4096 * 4096, 8);
        // Zero-fills the rest of the 40-byte `j_dstream_t` after its two size fields.
        append(v, 0, 24);
    }
    return v;
}

FsRecord inode_record(std::uint64_t id, std::uint16_t mode, std::uint64_t size, std::uint64_t private_id,
                      std::uint64_t create_time, std::uint64_t mod_time) {
    const bool dir = (mode & 0xF000) == 0x4000;
    return {key_header(id, 3),
            inode_value(1, private_id ? private_id : id, mode, 0,
                        dir ? std::nullopt : std::optional<std::uint64_t>(size), create_time, mod_time)};
}

FsRecord drec_record(std::uint64_t parent, const std::string& name, std::uint64_t file_id, std::uint16_t type) {
    Bytes key = key_header(parent, 9);
    const std::uint32_t length = static_cast<std::uint32_t>(name.size() + 1);
    // The low 10 bits hold the name length including its NUL, so "a.txt" gives 6.
    append(key, (length & 0x3FF) | (0x2A5A5Au << 10), 4);  // the hash bits are never read
    key.insert(key.end(), name.begin(), name.end());
    key.push_back(0);
    Bytes value;
    append(value, file_id, 8);
    append(value, 0, 8);
    append(value, type, 2);
    return {key, value};
}

FsRecord xattr_record(std::uint64_t oid, const std::string& name, const Bytes& data, std::uint16_t flags) {
    Bytes key = key_header(oid, 4);
    // The 2-byte length counts the trailing NUL.
    append(key, name.size() + 1, 2);
    key.insert(key.end(), name.begin(), name.end());
    key.push_back(0);
    Bytes value;
    append(value, flags, 2);
    append(value, data.size(), 2);
    value.insert(value.end(), data.begin(), data.end());
    return {key, value};
}

FsRecord extent_record(std::uint64_t private_id, std::uint64_t logical, std::uint64_t length, std::uint64_t phys) {
    Bytes key = key_header(private_id, 8);
    append(key, logical, 8);
    Bytes value;
    // The length goes in the flag-free `len_and_flags` field; the crypto id is 0.
    append(value, length, 8);
    append(value, phys, 8);
    append(value, 0, 8);
    return {key, value};
}

Image build_container(const ContainerLayout& layout) {
    Image image;
    image.block_size = layout.container.block_size ? layout.container.block_size : kBlockSize;
    // Touching the last metadata block makes the image cover the whole reserved area before any
    // record node is placed.
    image.block(kFirstDataBlock - 1);  // reserve the metadata area

    std::vector<FsRecord> records = layout.records;
    // Orders records by oid, then by type. The stable sort keeps records with equal oid and type
    // in the order the caller gave.
    std::stable_sort(records.begin(), records.end(), [](const FsRecord& a, const FsRecord& b) {
        const std::uint64_t ka = key_oid(a.key), kb = key_oid(b.key);
        const std::uint64_t oa = ka & 0x0FFFFFFFFFFFFFFFULL, ob = kb & 0x0FFFFFFFFFFFFFFFULL;
        return oa != ob ? oa < ob : (ka >> 60) < (kb >> 60);
    });

    std::vector<OmapEntry> volume_map;
    // A capacity of 0 puts every record in one root leaf.
    if (layout.leaf_capacity == 0) {
        NodeLayout root{.flags = 1 | 2};
        for (auto& r : records) root.entries.emplace_back(r.key, r.value);
        write_node(image, kFsRootBlock, root);
        volume_map.push_back({kFsRootOid, 1, kFsRootBlock});
    } else {
        NodeLayout root{.flags = 1, .level = 1};
        std::uint64_t leaf_block = kFsRootBlock + 1, leaf_oid = kFsRootOid + 1;
        // Leaves take consecutive blocks and oids after the root's. Each leaf's index entry reuses
        // its first record's key and points to the leaf's oid, so 5 records at capacity 2 give 3
        // leaves.
        for (std::size_t at = 0; at < records.size(); at += layout.leaf_capacity, ++leaf_block, ++leaf_oid) {
            NodeLayout leaf{.flags = 2};
            for (std::size_t i = at; i < std::min(records.size(), at + layout.leaf_capacity); ++i)
                leaf.entries.emplace_back(records[i].key, records[i].value);
            write_node(image, leaf_block, leaf);
            root.entries.emplace_back(records[at].key, le_bytes(leaf_oid, 8));
            volume_map.push_back({leaf_oid, 1, leaf_block});
        }
        write_node(image, kFsRootBlock, root);
        volume_map.push_back({kFsRootOid, 1, kFsRootBlock});
    }
    // The root's oid is pushed last but is the smallest, and the omap tree needs its entries in
    // oid order.
    std::sort(volume_map.begin(), volume_map.end(),
              [](const OmapEntry& a, const OmapEntry& b) { return a.oid < b.oid; });
    write_omap(image, kVolumeOmap, kVolumeOmapTree, volume_map);
    write_apsb(image, kVolumeSuperblock, layout.volume);
    write_omap(image, kContainerOmap, kContainerOmapTree, {{kVolumeOid, 1, kVolumeSuperblock}});
    // Written last, so its default block count sees every block, including leaves placed past the
    // metadata area.
    write_nxsb(image, 0, layout.container);
    return image;
}

}  // namespace apfstest
