/*
 * Encodes HFS+ structures byte by byte in big-endian order: catalog keys, folder, file and thread
 * records, extent records, B-tree nodes, header nodes and whole volume images. VolumeBuilder
 * collects catalog records, sorts them with the same order the reader expects, and build_tree
 * packs them into leaf nodes with index levels above. build then lays the extents tree, the
 * catalog tree and the file data into blocks, and writes a volume header at byte 1024 whose forks
 * point at both trees. catalog_tree and extents_tree return trees that can be edited before they
 * are passed to build. Every write goes through put16, put32 and put64, which use bounds-checked
 * at().
 */
#include "synthetic_image.hpp"

#include "hfsplus/catalog.hpp"

#include <algorithm>
#include <stdexcept>

namespace hfstest {

namespace {

// Writes v most significant byte first. at() throws std::out_of_range instead of writing past the
// buffer, so a wrong offset in any encoder fails loudly.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    put32(b, at, static_cast<std::uint32_t>(v >> 32));
    put32(b, at + 4, static_cast<std::uint32_t>(v));
}
// Reads are big-endian and bounds-checked in the same way.
std::uint16_t get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b.at(at) << 8) | b.at(at + 1));
}
std::uint32_t get32(const Bytes& b, std::size_t at) { return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2); }

// Builds the 80-byte fork descriptor: logical size at bytes 0–7, total block count at 12–15, then
// eight 8-byte extent slots from byte 16. Extents beyond the eighth are dropped and do not count
// toward the total; {5,1},{0,0},{9,2} gives a total of 3.
Bytes encode_fork(const Fork& fork) {
    Bytes b(80, 0);
    put64(b, 0, fork.logical_size);
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < fork.extents.size() && i < 8; ++i) {
        put32(b, 16 + 8 * i, fork.extents[i].start);
        put32(b, 20 + 8 * i, fork.extents[i].count);
        total += fork.extents[i].count;
    }
    put32(b, 12, total);
    return b;
}

// Case folding as TN1150 does it for the names used here: ASCII letters, and U+0000 after everything.
std::uint32_t ascii_fold(std::uint16_t u) { return u == 0 ? 0xFFFF : ((u >= 'A' && u <= 'Z') ? u + 0x20 : u); }

// Orders catalog keys by parent id (bytes 2–5), then by folded name units from byte 8, then
// shorter name first when one name is a prefix of the other. The key length field is not
// consulted. Under the same parent, "B" sorts after "a" because 'B' folds to 'b'.
bool catalog_less(const Bytes& a, const Bytes& b) {
    if (get32(a, 2) != get32(b, 2)) return get32(a, 2) < get32(b, 2);
    const std::size_t na = get16(a, 6), nb = get16(b, 6);
    for (std::size_t i = 0; i < std::min(na, nb); ++i) {
        const auto ua = ascii_fold(get16(a, 8 + 2 * i)), ub = ascii_fold(get16(b, 8 + 2 * i));
        if (ua != ub) return ua < ub;
    }
    return na < nb;
}

// Orders extent keys by file id (bytes 4–7), then fork type (byte 2), then start block (bytes
// 8–11).
bool extent_less(const Bytes& a, const Bytes& b) {
    auto key = [](const Bytes& r) { return std::tuple(get32(r, 4), r.at(2), get32(r, 8)); };
    return key(a) < key(b);
}

}  // namespace

std::vector<std::uint16_t> units(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// The key length excludes its own two bytes: "vol" gives a length of 6 + 6 = 12 in a 14-byte key.
Bytes catalog_key(std::uint32_t parent, const std::vector<std::uint16_t>& name) {
    Bytes b(8 + 2 * name.size(), 0);
    put16(b, 0, static_cast<std::uint16_t>(6 + 2 * name.size()));
    put32(b, 2, parent);
    put16(b, 6, static_cast<std::uint16_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) put16(b, 8 + 2 * i, name[i]);
    return b;
}

// 88 bytes, with record type 1 at offset 0, the folder id at 8 and the mode at 42. The reader
// accepts folder records from 84 bytes.
Bytes folder_data(std::uint32_t folder_id, std::uint16_t mode) {
    Bytes b(88, 0);
    put16(b, 0, 1);
    put32(b, 8, folder_id);
    put32(b, 12, 0x10000000 + folder_id);  // creation date: any value that tells records apart
    put32(b, 16, 0x20000000 + folder_id);
    put32(b, 32, 501);
    put32(b, 36, 20);
    put16(b, 42, mode);
    return b;
}

// A 248-byte file record of type 2: flags at 2, id at 8, owner flags at byte 41, mode at 42,
// special at 44, type at 48 and creator at 52. The two 80-byte fork descriptors at 88 and 168 end
// exactly at byte 248.
Bytes file_data(const FileSpec& f) {
    Bytes b(248, 0);
    put16(b, 0, 2);
    put16(b, 2, f.flags);
    put32(b, 8, f.id);
    put32(b, 12, 0x10000000 + f.id);
    put32(b, 16, 0x20000000 + f.id);
    put32(b, 32, 501);
    put32(b, 36, 20);
    b[41] = f.owner_flags;
    put16(b, 42, f.mode);
    put32(b, 44, f.special);
    put32(b, 48, f.file_type);
    put32(b, 52, f.creator);
    const Bytes data = encode_fork(f.data), rsrc = encode_fork(f.resource);
    std::copy(data.begin(), data.end(), b.begin() + 88);
    std::copy(rsrc.begin(), rsrc.end(), b.begin() + 168);
    return b;
}

// Type 3 marks folder threads and 4 file threads. The parent id sits at 4, the name length at 8
// and the name units from 10, so the record is 10 + 2n bytes.
Bytes thread_data(bool folder, std::uint32_t parent, const std::vector<std::uint16_t>& name) {
    Bytes b(10 + 2 * name.size(), 0);
    put16(b, 0, folder ? 3 : 4);
    put32(b, 4, parent);
    put16(b, 8, static_cast<std::uint16_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) put16(b, 10 + 2 * i, name[i]);
    return b;
}

// A 12-byte key whose length field is 10; byte 3 stays zero.
Bytes extent_key(std::uint32_t file_id, std::uint8_t fork_type, std::uint32_t start_block) {
    Bytes b(12, 0);
    put16(b, 0, 10);
    b[2] = fork_type;
    put32(b, 4, file_id);
    put32(b, 8, start_block);
    return b;
}

// Always uses fork type 0. Up to eight runs follow the key as 8-byte descriptors and unused slots
// stay zero, so the record is always 76 bytes.
Bytes extent_leaf_record(std::uint32_t file_id, std::uint32_t start_block, const std::vector<Extent>& runs) {
    Bytes b = extent_key(file_id, 0, start_block);
    b.resize(12 + 64, 0);
    for (std::size_t i = 0; i < runs.size() && i < 8; ++i) {
        put32(b, 12 + 8 * i, runs[i].start);
        put32(b, 16 + 8 * i, runs[i].count);
    }
    return b;
}

Bytes join(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// An index record is the key followed by the child node number, big-endian.
Bytes index_record(const Bytes& key, std::uint32_t child) {
    Bytes out = key;
    out.resize(key.size() + 4);
    put32(out, key.size(), child);
    return out;
}

// Copies the key length field plus that many bytes, which is the whole catalog key without the
// record data. Extent keys are a fixed 12 bytes.
Bytes catalog_index_key(const Bytes& record) { return Bytes(record.begin(), record.begin() + 2 + get16(record, 0)); }
Bytes extents_index_key(const Bytes& record) { return Bytes(record.begin(), record.begin() + 12); }

// Writes the 14-byte node descriptor, packs the records from byte 14, and stores their start
// offsets backward from the node's end, record i at node_size − 2(i+1), with one more offset
// marking free space. No record may reach into that table of n + 1 entries. For records of 10, 20,
// 5, 7 and 3 bytes in 512, the offsets are 14, 24, 44, 49 and 56, and free space starts at 59,
// below the limit of 500.
Bytes encode_node(const Node& node, std::size_t node_size) {
    Bytes b(node_size, 0);
    put32(b, 0, node.f_link);
    put32(b, 4, node.b_link);
    b[8] = node.kind;
    b[9] = node.height;
    put16(b, 10, static_cast<std::uint16_t>(node.records.size()));
    std::size_t at = 14;
    for (std::size_t i = 0; i < node.records.size(); ++i) {
        put16(b, node_size - 2 * (i + 1), static_cast<std::uint16_t>(at));
        if (at + node.records[i].size() > node_size - 2 * (node.records.size() + 1))
            throw std::length_error("records do not fit in the node");
        std::copy(node.records[i].begin(), node.records[i].end(), b.begin() + at);
        at += node.records[i].size();
    }
    put16(b, node_size - 2 * (node.records.size() + 1), static_cast<std::uint16_t>(at));
    return b;
}

// A header node of kind 1 and height 0 with two records: the 106-byte header record and a zeroed
// 128-byte record. The node size passed in goes to bytes 18–19; fields outside TreeHeaderFields
// are fixed values or zero.
Bytes encode_header_node(const TreeHeaderFields& h, std::size_t node_size) {
    Node node;
    node.kind = 0x01;
    node.height = 0;
    Bytes header(106, 0);
    put16(header, 0, h.depth);
    put32(header, 2, h.root);
    put32(header, 6, h.leaf_records);
    put32(header, 10, h.first_leaf);
    put32(header, 14, h.last_leaf);
    put16(header, 18, static_cast<std::uint16_t>(node_size));
    put16(header, 20, 516);
    put32(header, 22, h.total_nodes);
    put32(header, 26, 0);
    header[37] = h.key_compare_type;
    node.records = {header, Bytes(128, 0)};
    return encode_node(node, node_size);
}

// Leaves take node numbers from 1 in order, each holding per_node records (the last may hold
// fewer), linked to neighbours both ways, with 0 at the ends. Each index level groups per_node
// children keyed by key_of of each child's first record until one node remains: the root, whose
// height becomes the depth. For 130 records at 64 per node, leaves 1–3 hold 64, 64 and 2, and
// index node 4 holds three records. That gives root 4, depth 2 and total_nodes 5.
Tree build_tree(const std::vector<Bytes>& records, std::size_t per_node,
                const std::function<Bytes(const Bytes& record)>& key_of) {
    Tree tree;
    tree.nodes.push_back(Node{});  // header, encoded later
    // An empty tree is only the header node; root, depth and the leaf fields stay 0.
    if (records.empty()) {
        tree.header.total_nodes = 1;
        return tree;
    }
    std::vector<std::uint32_t> level;
    for (std::size_t i = 0; i < records.size(); i += per_node) {
        Node leaf;
        leaf.records.assign(records.begin() + i, records.begin() + std::min(records.size(), i + per_node));
        level.push_back(static_cast<std::uint32_t>(tree.nodes.size()));
        tree.nodes.push_back(std::move(leaf));
    }
    for (std::size_t i = 0; i < level.size(); ++i) {
        if (i > 0) tree.nodes[level[i]].b_link = level[i - 1];
        if (i + 1 < level.size()) tree.nodes[level[i]].f_link = level[i + 1];
    }
    tree.header.first_leaf = level.front();
    tree.header.last_leaf = level.back();
    tree.header.leaf_records = static_cast<std::uint32_t>(records.size());
    std::uint8_t height = 1;
    // A single leaf ends the loop at once, with height 1 and that leaf as root. Index nodes of the
    // same level get no sibling links.
    while (level.size() > 1) {
        ++height;
        std::vector<std::uint32_t> above;
        for (std::size_t i = 0; i < level.size(); i += per_node) {
            Node index;
            index.kind = 0x00;
            index.height = height;
            for (std::size_t j = i; j < std::min(level.size(), i + per_node); ++j)
                index.records.push_back(index_record(key_of(tree.nodes[level[j]].records.front()), level[j]));
            above.push_back(static_cast<std::uint32_t>(tree.nodes.size()));
            tree.nodes.push_back(std::move(index));
        }
        level = std::move(above);
    }
    tree.header.root = level.front();
    tree.header.depth = height;
    tree.header.total_nodes = static_cast<std::uint32_t>(tree.nodes.size());
    return tree;
}

VolumeBuilder::VolumeBuilder() {
    // The root folder: its record under parent 1 carries the volume name, its thread leads back to it.
    add_record(1, units("vol"), folder_data(2));
    add_record(2, {}, thread_data(true, 1, units("vol")));
}

void VolumeBuilder::add_record(std::uint32_t parent, const std::vector<std::uint16_t>& name, const Bytes& data) {
    records_.push_back(join(catalog_key(parent, name), data));
}

// Each folder gets two records: its entry under the parent, and a thread keyed by its own id with
// an empty name that leads back to the parent and name. add_file writes no thread.
void VolumeBuilder::add_folder(std::uint32_t parent, std::string_view name, std::uint32_t id) {
    add_record(parent, units(name), folder_data(id));
    add_record(id, {}, thread_data(true, parent, units(name)));
}

void VolumeBuilder::add_file(std::uint32_t parent, std::string_view name, const FileSpec& file) {
    add_record(parent, units(name), file_data(file));
}

// Rounds up to whole blocks and hands out the next free blocks after data_start. An empty buffer
// still uses one block, so later data never shares its start, yet its fork reports 0 blocks. With
// 4096-byte blocks, a first call with 5000 bytes gets 2 blocks, 64–65.
Fork VolumeBuilder::add_data(const Bytes& bytes) {
    const std::uint32_t blocks = static_cast<std::uint32_t>((bytes.size() + block_size - 1) / block_size);
    const std::uint32_t start = data_start + next_data_block_;
    next_data_block_ += std::max<std::uint32_t>(blocks, 1);
    put_block_bytes(start, bytes);
    return Fork{bytes.size(), {{start, blocks}}};
}

// Keyed by first block, so a later call for the same block replaces the earlier bytes. build
// places the bytes, which may run into the following blocks.
void VolumeBuilder::put_block_bytes(std::uint32_t block, const Bytes& bytes) { data_[block] = bytes; }

// Sorts a copy, so records may be added in any order; stable_sort keeps insertion order among
// equal keys.
Tree VolumeBuilder::catalog_tree() const {
    std::vector<Bytes> sorted = records_;
    std::stable_sort(sorted.begin(), sorted.end(), catalog_less);
    Tree tree = build_tree(sorted, records_per_node, catalog_index_key);
    tree.header.key_compare_type = key_compare_type;
    return tree;
}

namespace {
// The first whole block at or after byte 2048: 1 for 4096-byte blocks, 4 for 512-byte blocks.
std::uint32_t first_tree_block(std::uint32_t block_size) { return (2048 + block_size - 1) / block_size; }
std::uint32_t blocks_for(std::size_t bytes, std::uint32_t block_size) {
    return static_cast<std::uint32_t>((bytes + block_size - 1) / block_size);
}
}  // namespace

// With scatter_catalog, catalog node i sits at block catalog_start + 2i. The header's catalog fork
// describes nodes 0–7, and each further group of eight gets an extent record for file id 4 whose
// start block is the group's first node number. The node count comes from catalog_tree(), not from
// a tree later passed to build. For 10 nodes with 4096-byte blocks, catalog_start is 5, giving one
// record with start 8 and runs {21,1} and {23,1}.
Tree VolumeBuilder::extents_tree() const {
    std::vector<Bytes> records = extent_records_;
    if (scatter_catalog) {
        const std::size_t nodes = catalog_tree().nodes.size();
        // Extents tree: one node per block, 4 nodes, right after the boot blocks; catalog nodes above it.
        const std::uint32_t catalog_start = first_tree_block(block_size) + 4;
        for (std::size_t first = 8; first < nodes; first += 8) {
            std::vector<Extent> runs;
            for (std::size_t i = first; i < std::min(nodes, first + 8); ++i)
                runs.push_back({static_cast<std::uint32_t>(catalog_start + 2 * i), 1});
            records.push_back(extent_leaf_record(4, static_cast<std::uint32_t>(first), runs));
        }
    }
    std::stable_sort(records.begin(), records.end(), extent_less);
    return build_tree(records, 16, extents_index_key);
}

// encode replaces node 0 of each by-value tree with a header node built from its header fields.
// Edits to nodes[0] are therefore lost, while edits to header are kept. The catalog starts right
// after the extents blocks, and scattered layouts reserve exactly four extents blocks to match the
// positions extents_tree assumed. Both trees must end at or before data_start, or build throws.
Bytes VolumeBuilder::build(Tree catalog, Tree extents) const {
    if (scatter_catalog && node_size != block_size)
        throw std::logic_error("scattered nodes need node size == block size");
    auto encode = [&](Tree& tree) {
        Bytes out;
        tree.nodes[0] = Node{};
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            Bytes node = i == 0 ? encode_header_node(tree.header, node_size) : encode_node(tree.nodes[i], node_size);
            out.insert(out.end(), node.begin(), node.end());
        }
        return out;
    };
    const Bytes extents_bytes = encode(extents);
    const Bytes catalog_bytes = encode(catalog);

    const std::uint32_t extents_start = first_tree_block(block_size);
    std::uint32_t extents_blocks = blocks_for(extents_bytes.size(), block_size);
    if (scatter_catalog) extents_blocks = std::max<std::uint32_t>(extents_blocks, 4);
    if (scatter_catalog && extents_blocks > 4) throw std::length_error("extents tree too large");
    const std::uint32_t catalog_start = extents_start + extents_blocks;
    const std::size_t catalog_nodes = catalog.nodes.size();

    std::vector<Extent> catalog_runs;
    std::uint32_t tree_end = 0;
    if (scatter_catalog) {
        for (std::size_t i = 0; i < catalog_nodes; ++i)
            catalog_runs.push_back({static_cast<std::uint32_t>(catalog_start + 2 * i), 1});
        tree_end = static_cast<std::uint32_t>(catalog_start + 2 * catalog_nodes);
    } else {
        catalog_runs.push_back({catalog_start, blocks_for(catalog_bytes.size(), block_size)});
        tree_end = catalog_start + catalog_runs[0].count;
    }
    if (tree_end > data_start) throw std::length_error("trees overlap the data area");

    // The image covers the data area handed out so far and every range written with
    // put_block_bytes, at least one block each. place still grows the image if a write would pass
    // its end.
    std::uint32_t total_blocks = data_start + next_data_block_;
    for (const auto& [block, bytes] : data_)
        total_blocks = std::max(total_blocks, block + std::max<std::uint32_t>(1, blocks_for(bytes.size(), block_size)));
    Bytes image(std::size_t{total_blocks} * block_size, 0);

    auto place = [&](std::uint64_t at, const std::uint8_t* p, std::size_t n) {
        if (at + n > image.size()) image.resize(at + n, 0);
        std::copy(p, p + n, image.begin() + static_cast<std::ptrdiff_t>(at));
    };
    place(std::uint64_t{extents_start} * block_size, extents_bytes.data(), extents_bytes.size());
    if (scatter_catalog) {
        for (std::size_t i = 0; i < catalog_nodes; ++i)
            place(std::uint64_t{catalog_runs[i].start} * block_size, catalog_bytes.data() + i * node_size, node_size);
    } else {
        place(std::uint64_t{catalog_start} * block_size, catalog_bytes.data(), catalog_bytes.size());
    }
    for (const auto& [block, bytes] : data_) place(std::uint64_t{block} * block_size, bytes.data(), bytes.size());

    Bytes vh(512, 0);
    put16(vh, 0, signature);
    put16(vh, 2, version);
    put32(vh, 32, 1);  // file count, folder count: informational
    put32(vh, 36, 1);
    put32(vh, 40, block_size);
    put32(vh, 44, total_blocks);
    put32(vh, 48, 0);
    put32(vh, 64, 1000);
    // Only the first eight catalog runs fit in the header's fork. In the scattered layout, the
    // rest are reached through the extents tree records.
    Fork extents_fork{extents_bytes.size(), {{extents_start, extents_blocks}}};
    Fork catalog_fork{catalog_bytes.size(), catalog_runs};
    const Bytes ef = encode_fork(extents_fork), cf = encode_fork(catalog_fork);
    std::copy(ef.begin(), ef.end(), vh.begin() + 192);
    std::copy(cf.begin(), cf.end(), vh.begin() + 272);
    // The volume header always goes at byte 1024, whatever the block size.
    place(1024, vh.data(), vh.size());
    return image;
}

// Byte i is seed + 5i + floor(i/253), mod 256. With seed 1 this gives 1, 6, 11 and so on, and byte
// 253 is 243; the extra step every 253 bytes breaks the 256-byte cycle of 5i.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 5 + i / 253);
    return b;
}

// Mode 040755 with the directory-link type, creator and link-chain flag; special carries the
// referenced folder id.
FileSpec directory_link(std::uint32_t id, std::uint32_t reference) {
    return FileSpec{.id = id,
                    .mode = 040755,
                    .file_type = hfsplus::catalog::kDirLinkFileType,
                    .creator = hfsplus::catalog::kDirLinkCreator,
                    .special = reference,
                    .flags = hfsplus::catalog::kHasLinkChainFlag};
}

// Each add_data call is an argument evaluated before its add_file, so "inner" gets the first data
// blocks from data_start and "deep" the blocks after them.
VolumeBuilder linked_backups(std::size_t inner_bytes, std::size_t deep_bytes) {
    VolumeBuilder v;
    v.add_folder(2, kPrivateDirFolder, 16);
    v.add_folder(16, "dir_30", 30);
    v.add_file(30, "inner", FileSpec{.id = 31, .data = v.add_data(pattern(inner_bytes, 1))});
    v.add_folder(30, "sub", 32);
    v.add_file(32, "deep", FileSpec{.id = 33, .data = v.add_data(pattern(deep_bytes, 2))});
    v.add_folder(2, "b1", 40);
    v.add_folder(2, "b2", 41);
    v.add_file(40, "shared", directory_link(50, 30));
    v.add_file(41, "shared", directory_link(51, 30));
    return v;
}

}  // namespace hfstest
