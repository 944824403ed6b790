"""Build newc cpio archives and PBZX streams byte for byte, for tests.

A newc entry is the 110-byte ASCII header ("070701" and thirteen 8-digit hex fields), the name with its
NUL, padding to 4 bytes, the data, padding to 4 bytes; "TRAILER!!!" ends the archive. A PBZX stream is
"pbzx" and a big-endian header word (0x1000000 as Apple writes it), then per chunk the decoded length,
the stored length and the stored bytes: one xz stream, or the bytes themselves (equal lengths) when xz
would not make them smaller. Every field
can be set by hand, so the same code writes the well-formed payloads and the hostile ones.
"""

from __future__ import annotations

import lzma
import struct
from collections.abc import Iterable

NEWC_MAGIC = b"070701"
PBZX_HEADER_WORD = 0x1000000


def newc_entry(name: str | bytes, mode: int, data: bytes = b"", *, ino: int = 1, nlink: int = 1,
               filesize: int | None = None, namesize: int | None = None, mtime: int = 0) -> bytes:
    raw = (name.encode() if isinstance(name, str) else name) + b"\0"
    fields = [ino, mode, 0, 0, nlink, mtime, len(data) if filesize is None else filesize, 0, 0, 0, 0,
              len(raw) if namesize is None else namesize, 0]
    head = NEWC_MAGIC + b"".join(b"%08X" % (f & 0xFFFFFFFF) for f in fields) + raw
    head += bytes(-len(head) % 4)
    return head + data + bytes(-len(data) % 4)


def newc(entries: Iterable[tuple[str, int, bytes]]) -> bytes:
    """A newc archive of (name, mode, data) entries, numbered from inode 1, and its trailer."""
    out = [newc_entry(name, mode, data, ino=ino) for ino, (name, mode, data) in enumerate(entries, 1)]
    return b"".join(out) + newc_entry("TRAILER!!!", 0, ino=0, nlink=1)


def pbzx(payload: bytes, chunk_size: int = 1 << 20, preset: int = 6) -> bytes:
    """`payload` cut into chunks of `chunk_size`, each xz-compressed unless that makes it no smaller."""
    out = bytearray(b"pbzx" + struct.pack(">Q", PBZX_HEADER_WORD))
    for at in range(0, len(payload), chunk_size):
        piece = payload[at : at + chunk_size]
        packed = lzma.compress(piece, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=preset)
        stored = piece if len(packed) >= len(piece) else packed
        out += struct.pack(">QQ", len(piece), len(stored)) + stored
    return bytes(out)
