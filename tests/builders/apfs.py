"""Build APFS container superblocks byte for byte, for tests.

Every APFS object starts with a 32-byte header (Fletcher-64 checksum, oid, xid, type, subtype); the
container superblock (nx_superblock_t of the APFS reference) follows it in block 0 and in the checkpoint
descriptor area. Fields are little-endian; any field can be given, so the same code writes well-formed
and hostile superblocks.
"""

from __future__ import annotations

import struct

BLOCK_SIZE = 4096
NX_MAGIC = 0x4253584E  # "NXSB"
OBJECT_TYPE_NX_SUPERBLOCK = 0x00000001
OBJ_EPHEMERAL = 0x80000000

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


def fletcher64(block: bytes) -> int:
    """The object checksum over everything after its first 8 bytes, as stored (c2 high, c1 low)."""
    modulus = 0xFFFFFFFF
    s1 = s2 = 0
    for (word,) in struct.iter_unpack("<I", block[8 : 8 + (len(block) - 8) // 4 * 4]):
        s1 = (s1 + word) % modulus
        s2 = (s2 + s1) % modulus
    c1 = modulus - ((s1 + s2) % modulus)
    c2 = modulus - ((s1 + c1) % modulus)
    return (c2 << 32) | c1


def seal(block: bytearray) -> bytes:
    struct.pack_into("<Q", block, 0, fletcher64(bytes(block)))
    return bytes(block)


def nx_superblock(*, oid: int = 1, xid: int = 1, block_size: int = BLOCK_SIZE, **fields) -> bytes:
    """A sealed container superblock of `block_size` bytes; NX_FIELDS names the other fields."""
    block = bytearray(block_size)
    struct.pack_into("<QQII", block, 8, oid, xid, OBJ_EPHEMERAL | OBJECT_TYPE_NX_SUPERBLOCK, 0)
    values = {"magic": NX_MAGIC, "block_size": block_size, "max_file_systems": 100, **fields}
    for name, value in values.items():
        offset, fmt = NX_FIELDS[name]
        struct.pack_into("<" + fmt, block, offset, value)
    return seal(block)
