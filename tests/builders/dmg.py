"""Build UDIF disk images (.dmg) byte for byte, for tests.

An image is the data fork (the stored bytes of every block run), then the
property list whose ``resource-fork`` / ``blkx`` array carries one block map
("mish") per partition, then the 512-byte "koly" trailer. Everything the
reader takes from the file can be set by hand here, so the same code makes
well-formed images (checked against 7-Zip, qemu-img and dmg2img in
test_builder_selfcheck.py) and hostile ones: a run pointing past the data
fork, a block map whose run count lies, a trailer whose offsets overflow.

All integers are big-endian; a sector is 512 bytes.

    part = partition_from_data("disk image (Apple_HFS : 4)", payload)
    image = build_dmg([part], plist_format="binary")

The LZFSE codec needs the optional ``lzfse`` module and the ASCII property
list needs ``openstep_plist``; both are imported only when used.
"""

from __future__ import annotations

import binascii
import bz2
import dataclasses
import lzma
import plistlib
import struct
import zlib
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path

SECTOR = 512

# Block run types (the u32 at the start of every 40-byte run).
ZERO_FILL = 0x00000000
RAW = 0x00000001
IGNORE = 0x00000002
COMMENT = 0x7FFFFFFE
ADC = 0x80000004
ZLIB = 0x80000005
BZIP2 = 0x80000006
LZFSE = 0x80000007
XZ = 0x80000008
TERMINATOR = 0xFFFFFFFF

CODECS = {
    "raw": RAW,
    "adc": ADC,
    "zlib": ZLIB,
    "bzip2": BZIP2,
    "lzfse": LZFSE,
    "xz": XZ,
}

CRC32 = 2  # checksum type of the UDIF checksum fields
CHECKSUM_FIELD_SIZE = 128
DEFAULT_ATTRIBUTES = "0x0050"

# A partition whose runs expand to more than this is not checksummed: a
# hostile run may claim 2**60 sectors and the builder must stay quick. Zero
# fills never count against it; they are folded into the CRC directly.
_CHECKSUM_DECODE_LIMIT = 1 << 30


# --------------------------------------------------------------------------
# Records


@dataclass
class Run:
    """One 40-byte block run and the bytes it stores in the data fork.

    ``sector_number`` None continues after the previous run of the partition.
    ``compressed_offset`` / ``compressed_length`` None take the position and
    length of ``stored`` in the data fork; set them to point anywhere.
    """

    block_type: int  # ZERO_FILL ... TERMINATOR, or any u32 for hostile runs
    sector_number: int | None = None
    sector_count: int = 0
    stored: bytes = b""
    compressed_offset: int | None = None
    compressed_length: int | None = None
    comment: int = 0


@dataclass
class Partition:
    """One ``blkx`` entry: its keys and its block map.

    ``id`` None writes the entry's index in the array. ``sector_count`` and
    ``first_sector`` None are computed (end of the last run; end of the
    previous partition). ``checksum`` None is what partition_crc gives (an
    all-zero field when the runs do not decode), an int stores that CRC,
    bytes are the 128-byte field verbatim.
    ``mish_overrides`` sets block-map header fields by name (see MISH_FIELDS),
    ``run_count_override`` the declared number of runs, and
    ``mish_bytes_override`` replaces the whole block map. ``extra_keys`` adds
    or replaces dictionary keys (any plist value, e.g. an integer "ID"; the
    ASCII form has no numbers and writes it as a string);
    ``omit_keys`` drops keys such as "ID", "Name" or "Data".
    """

    name: str
    runs: list[Run] = field(default_factory=list)
    sector_count: int | None = None
    id: str | None = None
    attributes: str = DEFAULT_ATTRIBUTES
    checksum: int | bytes | None = None
    first_sector: int | None = None
    extra_keys: dict = field(default_factory=dict)
    omit_keys: Iterable[str] = ()
    mish_overrides: dict = field(default_factory=dict)
    run_count_override: int | None = None
    mish_bytes_override: bytes | None = None


# name: (offset, struct format). Public UDIF trailer layout: the 120 bytes
# after xml_length hold the code-signature range at 296, so the master
# checksum sits at 352 and the sector count at 492, as hdiutil writes them.
TRAILER_FIELDS: dict[str, tuple[int, str]] = {
    "magic": (0, "4s"),
    "version": (4, "I"),
    "header_size": (8, "I"),
    "flags": (12, "I"),
    "running_data_fork_offset": (16, "Q"),
    "data_fork_offset": (24, "Q"),
    "data_fork_length": (32, "Q"),
    "rsrc_fork_offset": (40, "Q"),
    "rsrc_fork_length": (48, "Q"),
    "segment_number": (56, "I"),
    "segment_count": (60, "I"),
    "segment_id": (64, "16s"),
    "data_checksum_type": (80, "I"),
    "data_checksum_size": (84, "I"),
    "data_checksum": (88, "128s"),
    "xml_offset": (216, "Q"),
    "xml_length": (224, "Q"),
    "code_signature_offset": (296, "Q"),
    "code_signature_length": (304, "Q"),
    "master_checksum_type": (352, "I"),
    "master_checksum_size": (356, "I"),
    "master_checksum": (360, "128s"),
    "image_variant": (488, "I"),
    "sector_count": (492, "Q"),
}
TRAILER_SIZE = 512

MISH_FIELDS: dict[str, tuple[int, str]] = {
    "magic": (0, "4s"),
    "version": (4, "I"),
    "first_sector": (8, "Q"),
    "sector_count": (16, "Q"),
    "data_offset": (24, "Q"),
    "buffers_needed": (32, "I"),
    "block_descriptors": (36, "I"),
    "reserved": (40, "24s"),
    "checksum_type": (64, "I"),
    "checksum_size": (68, "I"),
    "checksum": (72, "128s"),
    "run_count": (200, "I"),
}
MISH_HEADER_SIZE = 204
_RUN = struct.Struct(">IIQQQQ")
RUN_SIZE = _RUN.size  # 40


def _pack_fields(table: dict[str, tuple[int, str]], size: int, values: dict) -> bytes:
    unknown = set(values) - set(table)
    if unknown:
        raise KeyError(f"unknown field(s): {sorted(unknown)}")
    out = bytearray(size)
    for name, value in values.items():
        offset, fmt = table[name]
        if isinstance(value, int) and fmt.endswith("s"):
            value = checksum_field(value)  # an int in a byte field is a CRC
        if isinstance(value, (bytes, bytearray)) and len(value) > struct.calcsize(fmt):
            raise ValueError(f"{name}: {len(value)} bytes do not fit {fmt}")
        struct.pack_into(">" + fmt, out, offset, value)
    return bytes(out)


def _unpack_fields(table: dict[str, tuple[int, str]], data: bytes) -> dict:
    return {name: struct.unpack_from(">" + fmt, data, offset)[0] for name, (offset, fmt) in table.items()}


def checksum_field(crc: int) -> bytes:
    """The 128-byte checksum field holding a CRC-32 (big-endian, then zeros)."""
    return struct.pack(">I", crc & 0xFFFFFFFF) + bytes(CHECKSUM_FIELD_SIZE - 4)


def encode_run(run: Run) -> bytes:
    """The 40 bytes of a run; unset fields are written as 0 / len(stored)."""
    return _RUN.pack(
        run.block_type,
        run.comment,
        run.sector_number or 0,
        run.sector_count,
        run.compressed_offset or 0,
        len(run.stored) if run.compressed_length is None else run.compressed_length,
    )


def encode_trailer(fields: dict) -> bytes:
    """512 trailer bytes holding ``fields`` (TRAILER_FIELDS names); the rest zero."""
    return _pack_fields(TRAILER_FIELDS, TRAILER_SIZE, fields)


def read_trailer(image: bytes) -> dict:
    """Fields of the last 512 bytes of ``image`` (no check of any value)."""
    return _unpack_fields(TRAILER_FIELDS, image[-TRAILER_SIZE:])


def read_block_map(mish: bytes) -> tuple[dict, list[Run]]:
    """Header fields and the declared runs of a block map (no check)."""
    header = _unpack_fields(MISH_FIELDS, mish)
    runs = []
    for i in range(header["run_count"]):
        kind, comment, first, count, offset, length = _RUN.unpack_from(mish, MISH_HEADER_SIZE + RUN_SIZE * i)
        runs.append(Run(kind, first, count, b"", offset, length, comment))
    return header, runs


# --------------------------------------------------------------------------
# Codecs


def lzfse_available() -> bool:
    try:
        import lzfse  # noqa: F401
    except ImportError:
        return False
    return True


def _adc_literals(data: bytes) -> bytes:
    # ADC with literal packets only (0x80 | length-1, then up to 128 bytes):
    # a valid stream that any ADC decoder expands, without a match finder.
    out = bytearray()
    for i in range(0, len(data), 128):
        piece = data[i : i + 128]
        out.append(0x80 | (len(piece) - 1))
        out += piece
    return bytes(out)


def _adc_expand(data: bytes, limit: int) -> bytes:
    # Apple Data Compression: a literal packet (high bit set, 1-128 bytes), a
    # two-byte match (3-18 bytes back up to 1024) or a three-byte match
    # (4-67 bytes back up to 65536). Only used to checksum ADC runs.
    out, i = bytearray(), 0
    while i < len(data) and len(out) < limit:
        op = data[i]
        if op & 0x80:
            count = (op & 0x7F) + 1
            if i + 1 + count > len(data):
                raise ValueError("ADC literal cut short")
            out += data[i + 1 : i + 1 + count]
            i += 1 + count
            continue
        if op & 0x40:
            if i + 3 > len(data):
                raise ValueError("ADC match cut short")
            count, distance, i = (op & 0x3F) + 4, (data[i + 1] << 8 | data[i + 2]) + 1, i + 3
        else:
            if i + 2 > len(data):
                raise ValueError("ADC match cut short")
            count, distance, i = ((op >> 2) & 0x0F) + 3, ((op & 0x03) << 8 | data[i + 1]) + 1, i + 2
        if distance > len(out):
            raise ValueError("ADC match before the start")
        for _ in range(count):  # byte by byte: a match may overlap its own output
            out.append(out[-distance])
    return bytes(out[:limit])


def compress(codec: str, data: bytes, level: int = 6) -> bytes:
    """Encode ``data`` as one run's stored bytes for ``codec`` (see CODECS)."""
    if codec == "raw":
        return bytes(data)
    if codec == "zlib":
        return zlib.compress(data, level)
    if codec == "bzip2":
        return bz2.compress(data, min(max(level, 1), 9))
    if codec == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ, preset=min(max(level, 0), 9))
    if codec == "lzfse":
        import lzfse

        return lzfse.compress(data)
    if codec == "adc":
        return _adc_literals(data)
    raise ValueError(f"unknown codec {codec!r}")


def make_run(codec: str, data: bytes, *, level: int = 6, sector_number: int | None = None) -> Run:
    """A run that stores ``data``, padded with zeros to whole sectors, encoded
    with ``codec``. Readers expect a run to expand to exactly its sectors, so
    the padding is encoded too; build a Run by hand for a short one."""
    padded = bytes(data) + bytes(-len(data) % SECTOR)
    return Run(CODECS[codec], sector_number, len(padded) // SECTOR, compress(codec, padded, level))


def _decode(block_type: int, data: bytes, limit: int) -> bytes | None:
    """What stored bytes expand to, at most ``limit`` bytes; None if they do not decode."""
    try:
        if block_type in (RAW, IGNORE):
            return data[:limit]
        if block_type == ZLIB:
            return zlib.decompressobj().decompress(data, limit)
        if block_type == BZIP2:
            return bz2.BZ2Decompressor().decompress(data, limit)
        if block_type == XZ:
            return lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(data, limit)
        if block_type == ADC:
            return _adc_expand(data, limit)
        if block_type == LZFSE:
            import lzfse

            return lzfse.decompress(data)[:limit]
    except Exception:  # noqa: BLE001 - a hostile run simply has no checksum
        return None
    return None


# --------------------------------------------------------------------------
# CRC-32 of long zero ranges, so sparse partitions of any size get their
# checksum without being materialised: appending n zero bytes multiplies the
# CRC register by x^(8n) modulo the polynomial (as zlib's crc32_combine does).

_POLY = 0xEDB88320


def _multmodp(a: int, b: int) -> int:
    m, p = 1 << 31, 0
    while True:
        if a & m:
            p ^= b
            if not a & (m - 1):
                return p
        m >>= 1
        b = (b >> 1) ^ _POLY if b & 1 else b >> 1


def _x2n_table() -> list[int]:
    table, p = [], 1 << 30  # x^1
    for _ in range(32):
        table.append(p)
        p = _multmodp(p, p)
    return table


_X2N = _x2n_table()


def crc32_zeros(crc: int, n: int) -> int:
    """zlib.crc32(bytes(n), crc) without the bytes."""
    if n <= 0:
        return crc
    p, k = 1 << 31, 3  # x^0; each set bit i of n contributes x^(8 * 2^i)
    while n:
        if n & 1:
            p = _multmodp(_X2N[k & 31], p)
        n >>= 1
        k += 1
    return _multmodp(p, crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


def partition_crc(runs: list[Run], data_fork: bytes, sector_count: int) -> int | None:
    """The partition checksum as hdiutil computes it: the CRC-32 of what the
    runs expand to, one after the other in table order, each run's bytes
    taken from the data fork at its compressed_offset / compressed_length.
    Ignore (type 2) runs are left out of the CRC altogether; that is what
    makes the checksums of the macOS sample images come out.

    None when a run does not decode, points outside the data fork or reaches
    past the partition's end.
    """
    crc, decoded = 0, 0
    for run in runs:
        if run.block_type in (TERMINATOR, COMMENT, IGNORE):
            continue
        length = run.sector_count * SECTOR
        if (run.sector_number or 0) + run.sector_count > sector_count:
            return None
        if run.block_type == ZERO_FILL:
            crc = crc32_zeros(crc, length)
            continue
        start = run.compressed_offset or 0
        end = start + (len(run.stored) if run.compressed_length is None else run.compressed_length)
        decoded += length
        if end > len(data_fork) or decoded > _CHECKSUM_DECODE_LIMIT:
            return None
        out = _decode(run.block_type, data_fork[start:end], length)
        if out is None:
            return None
        # A run that expands short reads as zeros up to its last sector.
        crc = crc32_zeros(zlib.crc32(out, crc), length - len(out))
    return crc


def partition_from_data(
    name: str,
    data: bytes,
    codec: str = "zlib",
    chunk_size: int = 1 << 20,
    level: int = 6,
    **fields,
) -> Partition:
    """Cut ``data`` into chunks as a UDIF writer does: all-zero chunks become
    zero-fill runs, the others are encoded with ``codec``; a terminator ends
    the table. ``data`` is padded with zeros to whole sectors. Other keyword
    arguments are Partition fields."""
    if chunk_size <= 0 or chunk_size % SECTOR:
        raise ValueError("chunk_size must be a positive multiple of 512")
    padded = bytes(data) + bytes(-len(data) % SECTOR)
    runs = []
    for pos in range(0, len(padded), chunk_size):
        chunk = padded[pos : pos + chunk_size]
        first = pos // SECTOR
        if chunk.count(0) == len(chunk):
            runs.append(Run(ZERO_FILL, first, len(chunk) // SECTOR))
        else:
            runs.append(make_run(codec, chunk, level=level, sector_number=first))
    runs.append(Run(TERMINATOR, len(padded) // SECTOR, 0))
    fields.setdefault("checksum", zlib.crc32(padded))
    return Partition(name, runs, **fields)


# --------------------------------------------------------------------------
# Image


@dataclass
class Layout:
    """What build_dmg placed where; handy for tests that patch an image."""

    image: bytes
    data_fork_offset: int
    data_fork_length: int
    xml_offset: int
    xml_length: int
    block_maps: list[bytes]
    run_positions: list[list[int]]  # image offset where each run's stored bytes were put


def _block_map(part: Partition, runs: list[Run], fork: bytes, first_sector: int, sector_count: int) -> bytes:
    if part.mish_bytes_override is not None:
        return bytes(part.mish_bytes_override)
    if isinstance(part.checksum, (bytes, bytearray)):
        checksum = bytes(part.checksum)
    elif isinstance(part.checksum, int):
        checksum = checksum_field(part.checksum)
    else:
        crc = partition_crc(runs, fork, sector_count)
        # A run that cannot be checksummed leaves the field empty: UDIF
        # readers take an all-zero CRC-32 field as "no checksum".
        checksum = bytes(CHECKSUM_FIELD_SIZE) if crc is None else checksum_field(crc)
    if "run_count" in part.mish_overrides:
        raise KeyError("set the declared run count with run_count_override")
    header = {
        "magic": b"mish",
        "version": 1,
        "first_sector": first_sector,
        "sector_count": sector_count,
        "data_offset": 0,
        "buffers_needed": 0,
        "block_descriptors": len(runs),
        "checksum_type": CRC32,
        "checksum_size": 32,
        "checksum": checksum,
        "run_count": len(runs) if part.run_count_override is None else part.run_count_override,
        **part.mish_overrides,
    }
    return _pack_fields(MISH_FIELDS, MISH_HEADER_SIZE, header) + b"".join(map(encode_run, runs))


def _entry(part: Partition, index: int, mish: bytes) -> dict:
    entry = {
        "Attributes": part.attributes,
        "CFName": part.name,
        "Data": mish,
        "ID": str(index) if part.id is None else part.id,
        "Name": part.name,
    }
    entry.update(part.extra_keys)
    for key in part.omit_keys:
        entry.pop(key, None)
    return entry


def dump_plist(tree, plist_format: str) -> bytes:
    """Serialise a property-list value as "xml", "binary" or "ascii" (OpenStep)."""
    if plist_format == "xml":
        return plistlib.dumps(tree, fmt=plistlib.FMT_XML)
    if plist_format == "binary":
        return plistlib.dumps(tree, fmt=plistlib.FMT_BINARY)
    if plist_format == "ascii":
        import openstep_plist

        # OpenStep has no numbers or booleans of its own; data is <hex>.
        return openstep_plist.dumps(tree, indent=1).encode("utf-8") + b"\n"
    raise ValueError(f"unknown plist format {plist_format!r}")


def load_plist(data: bytes):
    """Parse any of the three forms that dump_plist writes."""
    if data.lstrip()[:1] in (b"{", b"("):
        import openstep_plist

        return openstep_plist.loads(data.decode("utf-8"))
    return plistlib.loads(data)


def build_layout(
    partitions: list[Partition],
    *,
    plist_format: str = "xml",
    data_checksum: bool = True,
    master_checksum: bool = True,
    segment_count: int = 1,
    trailer_overrides: dict | None = None,
    plist_edit: Callable[[dict], object] | None = None,
    plist_bytes_override: bytes | None = None,
    prefix: bytes = b"",
    suffix_after_plist: bytes = b"",
) -> Layout:
    """Lay out an image; see build_dmg for the arguments."""
    # Place every run's stored bytes first, so that a run may point into
    # bytes that a later partition stores and still be checksummed.
    fork = bytearray()
    data_fork_offset = len(prefix)
    resolved, positions = [], []
    for part in partitions:
        runs, placed, cursor = [], [], 0
        for run in part.runs:
            sector_number = cursor if run.sector_number is None else run.sector_number
            # A run without stored bytes gets offset 0, as hdiutil gives zero-fill runs.
            offset = (len(fork) if run.stored else 0) if run.compressed_offset is None else run.compressed_offset
            runs.append(dataclasses.replace(run, sector_number=sector_number, compressed_offset=offset))
            placed.append(data_fork_offset + len(fork))
            fork += run.stored
            cursor = sector_number + run.sector_count
        resolved.append(runs)
        positions.append(placed)
    fork = bytes(fork)

    entries, block_maps = [], []
    next_first_sector = 0
    for index, (part, runs) in enumerate(zip(partitions, resolved)):
        run_end = max((r.sector_number + r.sector_count for r in runs), default=0)
        sector_count = run_end if part.sector_count is None else part.sector_count
        first_sector = next_first_sector if part.first_sector is None else part.first_sector
        next_first_sector = max(next_first_sector, first_sector + sector_count)
        mish = _block_map(part, runs, fork, first_sector, sector_count)
        block_maps.append(mish)
        entries.append(_entry(part, index, mish))

    tree = {"resource-fork": {"blkx": entries}}
    if plist_edit is not None:
        tree = plist_edit(tree)
    plist = dump_plist(tree, plist_format) if plist_bytes_override is None else bytes(plist_bytes_override)

    # The master checksum covers the first 4 bytes of each partition's
    # checksum field as stored, in array order.
    master_input = b"".join(m[72:76] for m in block_maps)
    xml_offset = data_fork_offset + len(fork)
    trailer = {
        "magic": b"koly",
        "version": 4,
        "header_size": TRAILER_SIZE,
        "flags": 1,
        "data_fork_offset": data_fork_offset,
        "data_fork_length": len(fork),
        "segment_number": 1,
        "segment_count": segment_count,
        "data_checksum_type": CRC32 if data_checksum else 0,
        "data_checksum_size": 32,
        "data_checksum": checksum_field(zlib.crc32(fork)) if data_checksum else bytes(128),
        "xml_offset": xml_offset,
        "xml_length": len(plist),
        "master_checksum_type": CRC32 if master_checksum else 0,
        "master_checksum_size": 32,
        "master_checksum": checksum_field(zlib.crc32(master_input)) if master_checksum else bytes(128),
        "image_variant": 1,
        "sector_count": next_first_sector,
    }
    trailer.update(trailer_overrides or {})
    image = b"".join(
        (prefix, fork, plist, suffix_after_plist, encode_trailer(trailer))
    )
    return Layout(image, data_fork_offset, len(fork), xml_offset, len(plist), block_maps, positions)


def build_dmg(partitions: list[Partition], **options) -> bytes:
    """The bytes of a UDIF image holding ``partitions`` in array order.

    Options:
      plist_format        "xml" (as hdiutil writes), "binary" or "ascii"
      data_checksum       CRC-32 of the data fork in the trailer (else type 0)
      master_checksum     CRC-32 over the partition checksums (else type 0)
      segment_count       trailer segment count (1 for a single-file image)
      trailer_overrides   {field: value} for any TRAILER_FIELDS entry, applied
                          last; an int given for a checksum field is a CRC
      plist_edit          function taking the generated tree and returning the
                          value to serialise (add keys, break the structure)
      plist_bytes_override  the property-list bytes verbatim
      prefix              bytes before the data fork (data_fork_offset moves)
      suffix_after_plist  bytes between the property list and the trailer
    """
    return build_layout(partitions, **options).image


def write_dmg(path: str | Path, partitions: list[Partition], **options) -> Path:
    """build_dmg written to ``path``; returns the path."""
    path = Path(path)
    path.write_bytes(build_dmg(partitions, **options))
    return path


def with_data_offsets(image: bytes, filler: int = 1000) -> bytes:
    """``image`` laid out as older hdiutil versions lay it out: each partition's
    stored bytes gathered behind ``filler`` + its index bytes of 0x5A in the
    data fork, its block map's data_offset pointing at them and its runs'
    compressed_offset counted from there. What every partition holds, and so
    every partition and master checksum, stays the same; the data fork's
    length and CRC-32 and the property list's place follow the new fork."""
    trailer = read_trailer(image)
    fork_at = trailer["data_fork_offset"]
    fork = image[fork_at : fork_at + trailer["data_fork_length"]]
    tree = load_plist(image[trailer["xml_offset"] : trailer["xml_offset"] + trailer["xml_length"]])
    moved = bytearray()
    for index, entry in enumerate(tree["resource-fork"]["blkx"]):
        mish = entry["Data"]
        header, runs = read_block_map(mish)
        moved += b"\x5a" * (filler + index)
        header["data_offset"] = len(moved)
        for run in runs:
            stored = fork[run.compressed_offset : run.compressed_offset + run.compressed_length]
            run.compressed_offset = len(moved) - header["data_offset"]
            moved += stored
        end = MISH_HEADER_SIZE + RUN_SIZE * len(runs)
        entry["Data"] = _pack_fields(MISH_FIELDS, MISH_HEADER_SIZE, header) + b"".join(map(encode_run, runs)) + mish[end:]
    plist = dump_plist(tree, "xml")
    new_trailer = bytearray(image[-TRAILER_SIZE:])
    struct.pack_into(">Q", new_trailer, 32, len(moved))  # data_fork_length
    if trailer["data_checksum_type"] == CRC32 and any(trailer["data_checksum"][:4]):
        new_trailer[88:92] = struct.pack(">I", zlib.crc32(moved))
    struct.pack_into(">QQ", new_trailer, 216, fork_at + len(moved), len(plist))  # xml_offset, xml_length
    return image[:fork_at] + bytes(moved) + plist + bytes(new_trailer)


def crc32_hex(data: bytes) -> str:
    """Upper-case 8-digit CRC-32, as 7-Zip prints checksums."""
    return f"{binascii.crc32(data):08X}"
