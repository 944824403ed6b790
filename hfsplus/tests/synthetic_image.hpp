#pragma once
// Builds small HFS+ images in memory, laid out as TN1150 describes, so that the hostile cases (looping
// indexes and leaf chains, folders listed under themselves, impossible sizes) can be written exactly.
// Names are ASCII; records are sorted by (parent id, name in lower case), which is the case-folding order
// for ASCII names.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hfstest {

using Bytes = std::vector<std::uint8_t>;

struct Extent {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
};

struct Fork {
    std::uint64_t logical_size = 0;
    std::vector<Extent> extents;  // at most 8 are written
};

struct FileSpec {
    std::uint32_t id = 0;
    Fork data;
    Fork resource;
    std::uint16_t mode = 0100644;
    std::uint8_t owner_flags = 0;
    std::uint32_t file_type = 0;
    std::uint32_t creator = 0;
    std::uint32_t special = 0;
    std::uint16_t flags = 0;  // catalog record flags (kHFSHasLinkChainMask for hard links)
};

// `n` bytes of file content that differ with `seed` and have no short period, so that a read from
// the wrong place or a wrong length shows.
Bytes pattern(std::size_t n, std::uint8_t seed);
// The file record macOS puts at each name of a hard-linked directory: type 'fdrp', creator 'MACS' and
// the link-chain flag; `reference` names its dir_<reference> in the private directory-data folder.
FileSpec directory_link(std::uint32_t id, std::uint32_t reference);

// The folder at the root that holds the directories of directory hard links, as an ASCII name.
inline constexpr const char* kPrivateDirFolder = ".HFS+ Private Directory Data\r";

std::vector<std::uint16_t> units(std::string_view ascii);
Bytes catalog_key(std::uint32_t parent, const std::vector<std::uint16_t>& name);
Bytes folder_data(std::uint32_t folder_id, std::uint16_t mode = 040755);
Bytes file_data(const FileSpec& file);
Bytes thread_data(bool folder, std::uint32_t parent, const std::vector<std::uint16_t>& name);
Bytes extent_key(std::uint32_t file_id, std::uint8_t fork_type, std::uint32_t start_block);
Bytes extent_leaf_record(std::uint32_t file_id, std::uint32_t start_block, const std::vector<Extent>& runs);
Bytes join(const Bytes& a, const Bytes& b);
Bytes index_record(const Bytes& key, std::uint32_t child);

struct Node {
    std::uint8_t kind = 0xFF;
    std::uint8_t height = 1;
    std::uint32_t f_link = 0;
    std::uint32_t b_link = 0;
    std::vector<Bytes> records;
};

struct TreeHeaderFields {
    std::uint16_t depth = 0;
    std::uint32_t root = 0;
    std::uint32_t leaf_records = 0;
    std::uint32_t first_leaf = 0;
    std::uint32_t last_leaf = 0;
    std::uint32_t total_nodes = 0;
    std::uint8_t key_compare_type = 0;
};

// Node 0 is the header node; `nodes[0]` is replaced by it when the tree is encoded.
struct Tree {
    std::vector<Node> nodes;
    TreeHeaderFields header;
};

Bytes encode_node(const Node& node, std::size_t node_size);
Bytes encode_header_node(const TreeHeaderFields& fields, std::size_t node_size);

// Packs sorted leaf records `per_node` to a node, with index levels above them; the key of an index record
// is the first `key_of` bytes of its child's first record.
Tree build_tree(const std::vector<Bytes>& sorted_records, std::size_t per_node,
                const std::function<Bytes(const Bytes& record)>& key_of);
Bytes catalog_index_key(const Bytes& record);
Bytes extents_index_key(const Bytes& record);

class VolumeBuilder {
public:
    std::uint32_t block_size = 4096;
    std::uint16_t node_size = 4096;
    std::uint16_t signature = 0x482B;
    std::uint16_t version = 4;
    std::uint8_t key_compare_type = 0xCF;
    std::size_t records_per_node = 64;
    // Each catalog node in a block of its own with a free block between them, so that a catalog of more
    // than eight nodes continues in the extents-overflow file.
    bool scatter_catalog = false;
    // First block of the file data area (the trees sit below it).
    std::uint32_t data_start = 64;

    VolumeBuilder();

    void add_folder(std::uint32_t parent, std::string_view name, std::uint32_t id);
    void add_file(std::uint32_t parent, std::string_view name, const FileSpec& file);
    void add_record(std::uint32_t parent, const std::vector<std::uint16_t>& name, const Bytes& data);
    // Stores `bytes` in fresh contiguous blocks of the data area and returns its fork.
    Fork add_data(const Bytes& bytes);
    // Puts `bytes` at `block` (and the blocks after it).
    void put_block_bytes(std::uint32_t block, const Bytes& bytes);
    void add_extent_record(const Bytes& record) { extent_records_.push_back(record); }

    Tree catalog_tree() const;
    Tree extents_tree() const;
    // Lays out the volume; `catalog` and `extents` may be changed trees from the two functions above.
    Bytes build(Tree catalog, Tree extents) const;
    Bytes build() const { return build(catalog_tree(), extents_tree()); }

private:
    std::vector<Bytes> records_;
    std::vector<Bytes> extent_records_;
    std::map<std::uint32_t, Bytes> data_;
    std::uint32_t next_data_block_ = 0;
};

// Two backups, folders "b1" (40) and "b2" (41), each linking "shared" to dir_30 (folder 30 in the private
// directory-data folder 16): a file "inner" (31) of `inner_bytes` and a folder "sub" (32) holding a file
// "deep" (33) of `deep_bytes`.
VolumeBuilder linked_backups(std::size_t inner_bytes, std::size_t deep_bytes);

}  // namespace hfstest
