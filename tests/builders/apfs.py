"""Build small APFS containers byte for byte, for tests.

Written from Apple's APFS reference: a container superblock in block 0 and a checkpoint descriptor area
(checkpoint map, superblock copy), the container object map, one volume superblock with its object map,
and a filesystem tree of inodes, directory records, file extents and extended attributes. Every object
carries its Fletcher-64 checksum. The output reads in fsapfsinfo (libfsapfs) the way it reads here, which
test_apfs_made.py checks; what no macOS-made fixture holds (a sparse file larger than its container,
extents that fall short, plain directory-record keys, deep trees, stale mappings of snapshots, the flags
of volumes that cannot be read) is made here on purpose.

    vol = ApfsBuilder(name="made")
    vol.directory("/docs")
    vol.file("/docs/a.txt", b"hello")
    vol.symlink("/link", "docs/a.txt")
    image = vol.build()

All integers are little-endian. Blocks are allocated in the order the calls need them: the checkpoint
area first, file data as files are added, the trees and maps when `build` lays them out.
"""

from __future__ import annotations

import struct
import unicodedata
from dataclasses import dataclass, field

BLOCK_SIZE = 4096
NX_MAGIC = 0x4253584E  # "NXSB"

# Object types (o_type low 16 bits) and storage kinds (high bits).
NX_SUPERBLOCK, BTREE, BTREE_NODE, OMAP, CHECKPOINT_MAP, FS, FSTREE = 0x1, 0x2, 0x3, 0xB, 0xC, 0xD, 0xE
PHYSICAL, EPHEMERAL, VIRTUAL = 0x40000000, 0x80000000, 0

# Filesystem-tree record types (top 4 bits of the key header).
INODE, XATTR, DSTREAM_ID, FILE_EXTENT, DIR_REC = 3, 4, 6, 8, 9
DT_DIR, DT_REG, DT_LNK = 4, 8, 10
S_IFDIR, S_IFREG, S_IFLNK = 0o040000, 0o100000, 0o120000

# Feature and flag bits the reader acts on.
NX_INCOMPAT_VERSION2, NX_INCOMPAT_FUSION = 0x2, 0x100
APFS_INCOMPAT_CASE_INSENSITIVE, APFS_INCOMPAT_NORMALIZATION_INSENSITIVE = 0x1, 0x8
APFS_INCOMPAT_SEALED_VOLUME = 0x20
APFS_FS_UNENCRYPTED = 0x1
OMAP_VAL_DELETED = 0x1
XATTR_DATA_EMBEDDED, XATTR_FILE_SYSTEM_OWNED = 0x2, 0x4
XP_DESC_NON_CONTIGUOUS = 0x80000000

ROOT_DIR_ID, PRIV_DIR_ID, FIRST_FILE_ID = 2, 3, 16
VOLUME_OID, FS_ROOT_OID = 1026, 1028  # the volume superblock and the filesystem tree's root node

NS = 1_000_000_000


def fletcher64(block: bytes) -> bytes:
    """The check value stored in the first 8 bytes of every object, over the words after them."""
    words = struct.unpack_from(f"<{(len(block) - 8) // 4}I", block, 8)
    s1 = s2 = 0
    for w in words:
        s1 = (s1 + w) % 0xFFFFFFFF
        s2 = (s2 + s1) % 0xFFFFFFFF
    c1 = 0xFFFFFFFF - ((s1 + s2) % 0xFFFFFFFF)
    c2 = 0xFFFFFFFF - ((s1 + c1) % 0xFFFFFFFF)
    return struct.pack("<Q", (c2 << 32) | c1)


def seal(block: bytes | bytearray) -> bytes:
    block = bytearray(block)
    block[0:8] = fletcher64(bytes(block))
    return bytes(block)


def obj_header(oid: int, xid: int, obj_type: int, subtype: int = 0) -> bytes:
    return struct.pack("<QQQII", 0, oid, xid, obj_type, subtype)


def _crc32c(data: bytes, crc: int = 0xFFFFFFFF) -> int:
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def name_hash(name: str, case_insensitive: bool) -> int:
    """The 22-bit hash of a hashed directory-record key: CRC-32C (not complemented at the end) of the UTF-32
    of the NFD-normalized name, case-folded on case-insensitive volumes. Python's full case folding
    differs from Apple's for a few characters (such as "ß"); the names the tests use do not have them."""
    norm = unicodedata.normalize("NFD", name.casefold() if case_insensitive else name)
    return _crc32c(norm.encode("utf-32-le")) & 0x3FFFFF


# name: (offset, struct format) in nx_superblock_t, from the start of the block.
NX_FIELDS = {
    "magic": (32, "I"),
    "block_size": (36, "I"),
    "block_count": (40, "Q"),
    "next_oid": (88, "Q"),
    "next_xid": (96, "Q"),
    "xp_desc_blocks": (104, "I"),
    "xp_data_blocks": (108, "I"),
    "xp_desc_base": (112, "Q"),
    "xp_data_base": (120, "Q"),
    "xp_desc_next": (128, "I"),
    "xp_data_next": (132, "I"),
    "xp_desc_index": (136, "I"),
    "xp_desc_len": (140, "I"),
    "xp_data_index": (144, "I"),
    "xp_data_len": (148, "I"),
    "spaceman_oid": (152, "Q"),
    "omap_oid": (160, "Q"),
    "reaper_oid": (168, "Q"),
    "max_file_systems": (180, "I"),
    "fs_oid": (184, "Q"),  # the first of the 100 volume slots
}


def nx_superblock(*, oid: int = 1, xid: int = 1, block_size: int = BLOCK_SIZE, **fields) -> bytes:
    """A lone sealed container superblock of `block_size` bytes, any field set by its NX_FIELDS name: for
    hostile containers that need nothing behind block 0."""
    block = bytearray(block_size)
    struct.pack_into("<QQII", block, 8, oid, xid, EPHEMERAL | NX_SUPERBLOCK, 0)
    values = {"magic": NX_MAGIC, "block_size": block_size, "max_file_systems": 100, **fields}
    for name, value in values.items():
        offset, fmt = NX_FIELDS[name]
        struct.pack_into("<" + fmt, block, offset, value)
    return seal(block)


# ---------------------------------------------------------------------------------------------------
# Filesystem-tree records: (key, value) byte pairs.

def key_header(oid: int, kind: int) -> bytes:
    return struct.pack("<Q", (oid & 0x0FFFFFFFFFFFFFFF) | (kind << 60))


def xfields(fields: list[tuple[int, int, bytes]]) -> bytes:
    """An xf_blob_t: (type, flags, data) fields, each one's data padded to 8 bytes."""
    if not fields:
        return b""
    data = b"".join(d + bytes(-len(d) % 8) for _, _, d in fields)
    desc = b"".join(struct.pack("<BBH", t, f, len(d)) for t, f, d in fields)
    return struct.pack("<HH", len(fields), len(data)) + desc + data


def dstream(size: int, alloced: int) -> bytes:
    return struct.pack("<QQQQQ", size, alloced, 0, size, 0)


def inode_record(oid: int, parent: int, mode: int, *, name: str, size: int | None = None, nlink: int = 1,
                 uid: int = 99, gid: int = 20, time_ns: int = 0, bsd_flags: int = 0, block_size: int = 4096,
                 private_id: int | None = None, alloced: int = 0) -> tuple[bytes, bytes]:
    fields = [(4, 0x2, name.encode() + b"\0")]  # INO_EXT_TYPE_NAME, XF_DO_NOT_COPY
    if size is not None:
        alloced = max(alloced, -(-size // block_size) * block_size)
        fields.append((8, 0x20, dstream(size, alloced)))  # INO_EXT_TYPE_DSTREAM
    value = struct.pack("<QQQQQQQiIIIIIHHQ", parent, oid if private_id is None else private_id, time_ns, time_ns,
                        time_ns, time_ns, 0, nlink, 0, 0, bsd_flags, uid, gid, mode, 0, 0)
    return key_header(oid, INODE), value + xfields(fields)


def drec_record(parent: int, name: str | bytes, file_id: int, dtype: int, *, hashed: bool = True,
                case_insensitive: bool = True, time_ns: int = 0) -> tuple[bytes, bytes]:
    raw = (name if isinstance(name, bytes) else name.encode()) + b"\0"
    if hashed:
        text = raw[:-1].decode("utf-8", "replace")
        key = key_header(parent, DIR_REC) + struct.pack("<I", len(raw) | (name_hash(text, case_insensitive) << 10))
    else:
        key = key_header(parent, DIR_REC) + struct.pack("<H", len(raw))
    return key + raw, struct.pack("<QQH", file_id, time_ns, dtype)


def xattr_record(oid: int, name: str, data: bytes, flags: int = XATTR_DATA_EMBEDDED) -> tuple[bytes, bytes]:
    raw = name.encode() + b"\0"
    return key_header(oid, XATTR) + struct.pack("<H", len(raw)) + raw, struct.pack("<HH", flags, len(data)) + data


def extent_record(private_id: int, logical: int, length: int, phys: int) -> tuple[bytes, bytes]:
    return key_header(private_id, FILE_EXTENT) + struct.pack("<Q", logical), struct.pack("<QQQ", length, phys, 0)


def dstream_id_record(private_id: int) -> tuple[bytes, bytes]:
    return key_header(private_id, DSTREAM_ID), struct.pack("<I", 1)


def fs_sort_key(record: tuple[bytes, bytes], hashed: bool = True) -> tuple:
    """Tree order: object id, record type, then an extent's offset, a hashed name's hash and the name."""
    key = record[0]
    (head,) = struct.unpack_from("<Q", key)
    oid, kind = head & 0x0FFFFFFFFFFFFFFF, head >> 60
    if kind == FILE_EXTENT:
        return oid, kind, struct.unpack_from("<Q", key, 8)[0], b""
    if kind == DIR_REC and hashed:
        return oid, kind, struct.unpack_from("<I", key, 8)[0] >> 10, key[12:]
    if kind in (DIR_REC, XATTR):
        return oid, kind, 0, key[10:]
    return oid, kind, 0, key[8:]


# ---------------------------------------------------------------------------------------------------
# B-tree nodes

INFO_SIZE = 40  # btree_info_t at the end of a root node


def btree_node(entries: list[tuple[bytes, bytes]], *, block_size: int, oid: int, xid: int, obj_type: int,
               subtype: int, leaf: bool, root: bool, level: int = 0, fixed: tuple[int, int] | None = None,
               info: tuple[int, int, int, int, int] | None = None) -> bytes:
    """One node: table of contents, keys after it, values from the end of the value area backwards.
    `fixed` is (key size, value size) of a fixed-size tree; `info` the root's (flags, key size, value
    size, key count, node count)."""
    flags = (1 if root else 0) | (2 if leaf else 0) | (4 if fixed else 0)
    toc_entry = 4 if fixed else 8
    table = toc_entry * len(entries)
    value_end = block_size - (INFO_SIZE if root else 0)
    toc, keys, values = bytearray(), bytearray(), bytearray()
    for k, v in entries:
        voff = len(values) + len(v)
        if fixed:
            toc += struct.pack("<HH", len(keys), voff)
        else:
            toc += struct.pack("<HHHH", len(keys), len(k), voff, len(v))
        keys += k
        values[:0] = v
    free = value_end - 56 - table - len(keys) - len(values)
    if free < 0:
        raise ValueError(f"{len(entries)} entries do not fit in one node")
    # btn_free_space's offset counts from the key area's start, like key offsets; both free lists empty.
    body = struct.pack("<HHIHHHHHHHH", flags, level, len(entries), 0, table, len(keys), free, 0xFFFF, 0, 0xFFFF, 0)
    node = obj_header(oid, xid, obj_type, subtype) + body + bytes(toc) + bytes(keys) + bytes(free) + bytes(values)
    if root:
        bt_flags, key_size, val_size, count, nodes = info
        longest_k = max((len(k) for k, _ in entries), default=0)
        longest_v = max((len(v) for _, v in entries), default=0)
        node += struct.pack("<IIIIIIQQ", bt_flags, block_size, key_size, val_size, longest_k, longest_v, count, nodes)
    assert len(node) == block_size
    return seal(node)


def fits(entries: list[tuple[bytes, bytes]], block_size: int, fixed: bool) -> bool:
    room = block_size - 56 - INFO_SIZE  # as if a root, so that any node may become the root
    return sum((4 if fixed else 8) + len(k) + len(v) for k, v in entries) <= room


def split(entries: list, capacity: int, block_size: int, fixed: bool) -> list[list]:
    """Consecutive groups of at most `capacity` entries (0: as many as fit)."""
    groups, current = [], []
    for e in entries:
        if current and ((capacity and len(current) == capacity) or not fits(current + [e], block_size, fixed)):
            groups.append(current)
            current = []
        current.append(e)
    groups.append(current)
    return groups


# ---------------------------------------------------------------------------------------------------
# The container

@dataclass
class Mapping:
    """One object-map entry: (oid, xid) -> paddr."""
    oid: int
    xid: int
    paddr: int
    flags: int = 0


@dataclass
class ApfsBuilder:
    name: str = "made"
    block_size: int = 4096
    # Directory-record keys are hashed when either flag is set, plain when neither is.
    case_insensitive: bool = True
    normalization_insensitive: bool = False
    xid: int = 5  # of the checkpoint and of the volume superblock
    volume_xid: int | None = None  # default: `xid`
    mapping_xid: int | None = None  # of the filesystem-tree nodes' mappings; default: the volume's
    checkpoint_blocks: int = 4
    container_incompat: int = NX_INCOMPAT_VERSION2
    volume_incompat: int | None = None  # default: from the two name flags
    fs_flags: int = APFS_FS_UNENCRYPTED
    leaf_capacity: int = 0  # records per filesystem-tree leaf (0: as many as fit); small values make deep trees
    omap_leaf_capacity: int = 0
    time_ns: int = 1_700_000_000 * NS
    extra_blocks: int = 8  # free space at the end of the container
    # Let a folder hold two names the volume counts as one ("A" and "a" when case-insensitive), as no
    # volume macOS writes does: for tests of how a reader tells such records apart.
    allow_same_names: bool = False

    blocks: dict[int, bytes] = field(default_factory=dict, init=False)
    records: list = field(default_factory=list, init=False)
    volume_mappings: list[Mapping] = field(default_factory=list, init=False)  # added to the volume map
    container_mappings: list[Mapping] = field(default_factory=list, init=False)
    # Other versions of the volume superblock, (name, xid): what a snapshot or a later, unfinished
    # transaction leaves in the container map beside the current one.
    volume_versions: list[tuple[str, int]] = field(default_factory=list, init=False)
    fs_root_block: int = field(default=0, init=False)  # known after build
    counts: dict = field(default_factory=lambda: {"files": 0, "dirs": 0, "links": 0}, init=False)

    def __post_init__(self) -> None:
        self._next_block = 1 + self.checkpoint_blocks
        self._next_id = FIRST_FILE_ID
        self._next_oid = FS_ROOT_OID + 1
        self._children: dict[int, int] = {ROOT_DIR_ID: 0}
        self._paths: dict[str, int] = {"/": ROOT_DIR_ID}
        self._inodes: dict[int, dict] = {}
        self._links: dict[int, int] = {}  # names of files with more than one
        self._names: dict[tuple[int, str], str] = {}  # (folder, name as the volume compares it): path

    # -- allocation ---------------------------------------------------------------------------------
    def allocate(self, content: bytes = b"") -> int:
        """A new block holding `content` (zero-padded); returns its number."""
        n = self._next_block
        self._next_block += 1
        self.blocks[n] = content.ljust(self.block_size, b"\0")
        return n

    def write_data(self, data: bytes) -> int:
        """`data` in consecutive new blocks; returns the first."""
        first = self._next_block
        for at in range(0, max(len(data), 1), self.block_size):
            self.allocate(data[at:at + self.block_size])
        return first

    def new_oid(self) -> int:
        oid = self._next_oid
        self._next_oid += 1
        return oid

    # -- entries ------------------------------------------------------------------------------------
    @property
    def hashed(self) -> bool:
        return self.case_insensitive or self.normalization_insensitive

    def same_name(self, name: str) -> str:
        """What the volume compares when it refuses a second name in a folder: the name case-folded and
        decomposed on a case-insensitive volume, decomposed on a normalization-insensitive one."""
        if self.case_insensitive:
            return unicodedata.normalize("NFD", name.casefold())
        if self.normalization_insensitive:
            return unicodedata.normalize("NFD", name)
        return name

    def _claim_name(self, parent: int, raw_name: bytes, path: str) -> None:
        # macOS refuses a name its volume already holds in that folder in another spelling ("A" beside
        # "a" on a case-insensitive volume), so no volume it writes holds both; the hashed keys of two such
        # names are equal, and readers that look names up by key find only one of them.
        same = (parent, self.same_name(raw_name.decode("utf-8", "surrogateescape")))
        if same in self._names and not self.allow_same_names:
            raise ValueError(f"{path}: the folder already holds {self._names[same]!r}, the same name on "
                             f"this volume; macOS cannot store both")
        self._names[same] = path

    def _add(self, path: str, mode: int, dtype: int, size: int | None, *, name: bytes | None = None,
             bsd_flags: int = 0) -> int:
        parent_path, _, leaf = path.rstrip("/").rpartition("/")
        parent = self._paths[parent_path or "/"]
        raw_name = name if name is not None else leaf.encode()
        self._claim_name(parent, raw_name, path)
        oid = self._next_id
        self._next_id += 1
        self._paths[path] = oid
        self._children[parent] += 1
        self._inodes[oid] = dict(parent=parent, mode=mode | 0o644 | (0o111 if dtype != DT_REG else 0),
                                 name=raw_name.decode("utf-8", "replace"), size=size, time_ns=self.time_ns + oid,
                                 bsd_flags=bsd_flags, block_size=self.block_size)
        self.records.append(drec_record(parent, raw_name, oid, dtype, hashed=self.hashed,
                                        case_insensitive=self.case_insensitive, time_ns=self.time_ns + oid))
        return oid

    def directory(self, path: str, *, name: bytes | None = None) -> int:
        oid = self._add(path, S_IFDIR, DT_DIR, None, name=name)
        self._children[oid] = 0
        self.counts["dirs"] += 1
        return oid

    def file(self, path: str, data: bytes = b"", *, name: bytes | None = None) -> int:
        """A regular file whose data is one extent of consecutive blocks."""
        extents = [(0, -(-len(data) // self.block_size) * self.block_size, self.write_data(data))] if data else []
        return self.file_with_extents(path, len(data), extents, name=name)

    def file_with_extents(self, path: str, size: int, extents: list[tuple[int, int, int]], *,
                          name: bytes | None = None, bsd_flags: int = 0) -> int:
        """A file of `size` bytes whose extents are given as (logical offset, length, physical block);
        block 0 marks a sparse extent."""
        oid = self._add(path, S_IFREG, DT_REG, size, name=name, bsd_flags=bsd_flags)
        # Extents past the size are preallocated space, which the data stream counts as allocated.
        self._inodes[oid]["alloced"] = max((logical + length for logical, length, _ in extents), default=0)
        self.records.append(dstream_id_record(oid))
        self.records.extend(extent_record(oid, logical, length, phys) for logical, length, phys in extents)
        self.counts["files"] += 1
        return oid

    def hard_link(self, path: str, target: str) -> None:
        """Another directory record naming the inode of the file `target`, whose link count grows by one."""
        oid = self._paths[target]
        parent_path, _, leaf = path.rpartition("/")
        parent = self._paths[parent_path or "/"]
        self._claim_name(parent, leaf.encode(), path)
        self._paths[path] = oid
        self._children[parent] += 1
        self._links[oid] = self._links.get(oid, 1) + 1
        self.records.append(drec_record(parent, leaf.encode(), oid, DT_REG, hashed=self.hashed,
                                        case_insensitive=self.case_insensitive, time_ns=self.time_ns + oid))

    def special(self, path: str, mode: int, dtype: int) -> int:
        """An inode of file type `mode` (a FIFO, device or socket) without data, under a directory record
        of type `dtype`, which need not agree with it."""
        return self._add(path, mode, dtype, 0)

    def symlink(self, path: str, target: str, *, with_target: bool = True) -> int:
        oid = self._add(path, S_IFLNK, DT_LNK, None)
        if with_target:
            self.records.append(xattr_record(oid, "com.apple.fs.symlink", target.encode() + b"\0",
                                             XATTR_DATA_EMBEDDED | XATTR_FILE_SYSTEM_OWNED))
        self.counts["links"] += 1
        return oid

    def xattr(self, path: str, name: str, data: bytes, flags: int = XATTR_DATA_EMBEDDED) -> None:
        self.records.append(xattr_record(self._paths[path], name, data, flags))

    def dangling(self, path: str, file_id: int, dtype: int = DT_REG) -> None:
        """A directory record naming an inode that does not exist."""
        parent_path, _, leaf = path.rpartition("/")
        self.records.append(drec_record(self._paths[parent_path or "/"], leaf, file_id, dtype, hashed=self.hashed,
                                        case_insensitive=self.case_insensitive))

    # -- trees --------------------------------------------------------------------------------------
    def _tree(self, entries, *, capacity: int, fixed: tuple[int, int] | None, storage: int, subtype: int,
              bt_flags: int, root_oid: int | None, xid: int, child_ref=None) -> int:
        """Lays out a B-tree bottom-up and returns its root's block. Physical trees (the object maps) name
        children by block; virtual ones (the filesystem tree) by new oids, which `child_ref(oid, block)`
        records for the volume object map."""
        pending = []  # (block, entries, node arguments), written once the node count is known
        level, groups = 0, split(entries, capacity, self.block_size, bool(fixed))
        while True:
            is_root = len(groups) == 1
            parents = []
            for group in groups:
                block = self._next_block
                self._next_block += 1
                oid = block if storage == PHYSICAL else (root_oid if is_root else self.new_oid())
                if storage != PHYSICAL:
                    child_ref(oid, block)
                pending.append((block, group, dict(oid=oid, xid=xid, obj_type=storage | (BTREE if is_root else BTREE_NODE),
                                                   subtype=subtype, leaf=level == 0, root=is_root, level=level,
                                                   fixed=fixed)))
                if group:
                    parents.append((group[0][0], struct.pack("<Q", oid)))
            if is_root:
                break
            level += 1
            groups = split(parents, 0, self.block_size, bool(fixed))
        info = (bt_flags, fixed[0] if fixed else 0, fixed[1] if fixed else 0, len(entries), len(pending))
        for block, group, args in pending:
            self.blocks[block] = btree_node(group, block_size=self.block_size, info=info if args["root"] else None, **args)
        return pending[-1][0]

    def _omap(self, mappings: list[Mapping], xid: int) -> int:
        entries = [(struct.pack("<QQ", m.oid, m.xid), struct.pack("<IIQ", m.flags, self.block_size, m.paddr))
                   for m in sorted(mappings, key=lambda m: (m.oid, m.xid))]
        omap_block = self.allocate()
        root = self._tree(entries, capacity=self.omap_leaf_capacity, fixed=(16, 16), storage=PHYSICAL, subtype=OMAP,
                          bt_flags=0x1 | 0x10, root_oid=None, xid=xid)  # BTREE_UINT64_KEYS | BTREE_PHYSICAL
        self.blocks[omap_block] = seal((obj_header(omap_block, xid, PHYSICAL | OMAP)
                                        + struct.pack("<IIIIQQQQQ", 0, 0, PHYSICAL | BTREE, PHYSICAL | BTREE, root, 0, 0,
                                                      0, 0)).ljust(self.block_size, b"\0"))
        return omap_block

    # -- superblocks --------------------------------------------------------------------------------
    def volume_superblock(self, omap_block: int, xid: int, name: str | None = None) -> bytes:
        incompat = self.volume_incompat
        if incompat is None:
            incompat = ((APFS_INCOMPAT_CASE_INSENSITIVE if self.case_insensitive else 0)
                        | (APFS_INCOMPAT_NORMALIZATION_INSENSITIVE if self.normalization_insensitive else 0))
        b = bytearray(self.block_size)
        b[0:32] = obj_header(VOLUME_OID, xid, VIRTUAL | FS)
        struct.pack_into("<4sIQQQ", b, 32, b"APSB", 0, 0, 0, incompat)
        struct.pack_into("<III", b, 116, VIRTUAL | BTREE, PHYSICAL | BTREE, PHYSICAL | BTREE)
        struct.pack_into("<QQQQQQQ", b, 128, omap_block, FS_ROOT_OID, 0, 0, 0, 0, self._next_id)
        struct.pack_into("<QQQQQ", b, 184, self.counts["files"], self.counts["dirs"], self.counts["links"], 0, 0)
        struct.pack_into("<16sQQ", b, 240, bytes(range(1, 17)), self.time_ns, self.fs_flags)
        struct.pack_into("<32sQQ", b, 272, b"morv tests", self.time_ns, xid)  # apfs_formatted_by
        b[704:704 + 256] = (self.name if name is None else name).encode()[:255].ljust(256, b"\0")
        return seal(b)

    def container_superblock(self, *, xid: int, omap_block: int, block_count: int, block_size: int | None = None,
                             desc_blocks: int | None = None, oid_slots: tuple = (VOLUME_OID,)) -> bytes:
        b = bytearray(self.block_size)
        b[0:32] = obj_header(1, xid, EPHEMERAL | NX_SUPERBLOCK)
        struct.pack_into("<4sIQQQQ", b, 32, b"NXSB", block_size or self.block_size, block_count, 0, 0,
                         self.container_incompat)
        b[72:88] = bytes(range(16, 32))
        count = self.checkpoint_blocks if desc_blocks is None else desc_blocks
        # next oid, next xid, descriptor area (base 1, next, index 0, length 2: map and superblock), no data area
        struct.pack_into("<QQIIQQIIIIII", b, 88, self._next_oid, xid + 1, count, 0, 1, 0, 2, 0, 0, 2, 0, 0)
        struct.pack_into("<QQQII", b, 152, 0, omap_block, 0, 0, 100)
        for i, oid in enumerate(oid_slots):
            struct.pack_into("<Q", b, 184 + 8 * i, oid)
        return seal(b)

    def checkpoint_map(self, xid: int) -> bytes:
        b = bytearray(self.block_size)
        b[0:32] = obj_header(1, xid, PHYSICAL | CHECKPOINT_MAP)
        struct.pack_into("<II", b, 32, 1, 0)  # CHECKPOINT_MAP_LAST, no ephemeral objects
        return seal(b)

    # -- the image ----------------------------------------------------------------------------------
    def build(self, *, block0: dict | None = None, checkpoint: dict | None = None) -> bytes:
        """The container's bytes. `block0` and `checkpoint` override container_superblock arguments of
        block 0 and of its copy in the checkpoint area."""
        volume_xid = self.xid if self.volume_xid is None else self.volume_xid
        inodes = [inode_record(ROOT_DIR_ID, 1, S_IFDIR | 0o755, name="root", nlink=self._children[ROOT_DIR_ID],
                               time_ns=self.time_ns),
                  inode_record(PRIV_DIR_ID, 1, S_IFDIR | 0o755, name="private-dir", nlink=0, time_ns=self.time_ns)]
        for oid, args in self._inodes.items():
            inodes.append(inode_record(oid, nlink=self._children.get(oid, self._links.get(oid, 1)), **args))
        records = sorted(self.records + inodes, key=lambda r: fs_sort_key(r, self.hashed))
        fs_nodes: list[Mapping] = []
        mapping_xid = volume_xid if self.mapping_xid is None else self.mapping_xid
        self.fs_root_block = self._tree(records, capacity=self.leaf_capacity, fixed=None, storage=VIRTUAL, subtype=FSTREE, bt_flags=0,
                   root_oid=FS_ROOT_OID, xid=volume_xid,
                   child_ref=lambda oid, block: fs_nodes.append(Mapping(oid, mapping_xid, block)))
        volume_omap = self._omap(fs_nodes + self.volume_mappings, volume_xid)
        volume_block = self.allocate(self.volume_superblock(volume_omap, volume_xid))
        versions = [Mapping(VOLUME_OID, xid, self.allocate(self.volume_superblock(volume_omap, xid, name)))
                    for name, xid in self.volume_versions]
        container_omap = self._omap([Mapping(VOLUME_OID, volume_xid, volume_block)] + versions
                                    + self.container_mappings, self.xid)
        block_count = self._next_block + self.extra_blocks
        base = dict(xid=self.xid, omap_block=container_omap, block_count=block_count)
        self.blocks[1] = self.checkpoint_map(self.xid)
        self.blocks[2] = self.container_superblock(**(base | (checkpoint or {})))
        self.blocks[0] = self.container_superblock(**(base | (block0 or {})))
        image = bytearray(block_count * self.block_size)
        for n, content in self.blocks.items():
            image[n * self.block_size:(n + 1) * self.block_size] = content
        return bytes(image)

