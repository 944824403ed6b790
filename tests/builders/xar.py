"""Build XAR archives byte for byte, for tests.

A XAR file is a 28-byte big-endian header ("xar!", header size, version, compressed and decoded lengths
of the table of contents, checksum algorithm), the zlib-compressed XML table of contents, then the heap
holding every entry's stored bytes at the offset and length its <data> element names. The table is
written from what the caller declares, so the declared size of an entry can disagree with its bytes.

    heap, files = Heap(), [file_entry("a.txt", heap.add(b"hi"), size=2)]
    data = build_xar(files, heap)
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass, field

HEADER = struct.Struct(">4sHHQQI")
OCTET_STREAM = "application/octet-stream"
ZLIB = "application/x-gzip"  # the name XAR writers give a zlib stream


@dataclass
class Heap:
    """The heap being built; add() returns the (offset, length) of the stored bytes."""

    data: bytearray = field(default_factory=bytearray)

    def add(self, stored: bytes) -> tuple[int, int]:
        offset = len(self.data)
        self.data += stored
        return offset, len(stored)


_ids = iter(range(1, 1 << 62))


def file_entry(name: str, stored: tuple[int, int], *, size: int, encoding: str = OCTET_STREAM,
               kind: str = "file", children: str = "") -> str:
    """One <file> element whose data is the heap range `stored`, declaring `size` decoded bytes."""
    offset, length = stored
    return (f"<file id='{next(_ids)}'><name>{name}</name><type>{kind}</type><data><offset>{offset}</offset>"
            f"<length>{length}</length><size>{size}</size><encoding style='{encoding}'/></data>{children}</file>")


def directory_entry(name: str, children: str = "") -> str:
    return f"<file id='{next(_ids)}'><name>{name}</name><type>directory</type>{children}</file>"


def build_xar(files: list[str], heap: Heap) -> bytes:
    """The archive of the <file> elements `files` over `heap`, without a table-of-contents checksum."""
    toc = f"<?xml version='1.0' encoding='UTF-8'?><xar><toc>{''.join(files)}</toc></xar>".encode()
    packed = zlib.compress(toc, 9)
    return HEADER.pack(b"xar!", HEADER.size, 1, len(packed), len(toc), 0) + packed + bytes(heap.data)


def zlib_of_zeros(count: int, piece: int = 16 << 20) -> bytes:
    """A zlib stream of `count` zero bytes, made without holding them (about 1 KB per MiB)."""
    encoder, zeros, out = zlib.compressobj(9), bytes(min(piece, count)), bytearray()
    for at in range(0, count, piece):
        out += encoder.compress(zeros[: min(piece, count - at)])
    return bytes(out + encoder.flush())
