"""Write a small UDIF image laid out the way hdiutil lays out a GPT disk.

    python tests/builders/make_sample.py OUT.dmg

Eight blkx entries with hdiutil's names and IDs -1 to 6: a protective MBR,
the primary GPT header and table, a free range stored as an ignore run, the
Apple_HFS partition, a free range of zero-fill runs, the backup GPT table and
header. The GPT is valid (CRCs included) and points at the Apple_HFS range.
The Apple_HFS partition holds about 300 KB of text in 64 KiB zlib runs with
zero-fill runs between them; it is not an HFS+ volume.

The text is the licence files of /usr/share/common-licenses when all of them
are present and generated words otherwise, so the output is the same on
every run of one machine.
"""

from __future__ import annotations

import random
import struct
import sys
import uuid
import zlib
from pathlib import Path

try:
    from . import dmg
except ImportError:  # run as a script
    import dmg  # type: ignore[no-redef]

SECTOR = dmg.SECTOR
GPT_ENTRIES = 128
GPT_ENTRY_SIZE = 128
GPT_TABLE_SECTORS = GPT_ENTRIES * GPT_ENTRY_SIZE // SECTOR  # 32
HFS_FIRST_LBA = 40  # hdiutil leaves 34-39 free, aligning the volume to 4 KiB
HFS_SECTORS = 2048  # 1 MiB
TRAILING_FREE_SECTORS = 3
CHUNK_SIZE = 64 * 1024

APPLE_HFS_TYPE = uuid.UUID("48465300-0000-11AA-AA11-00306543ECAC")
APPLE_APFS_TYPE = uuid.UUID("7C3457EF-0000-11AA-AA11-00306543ECAC")
DISK_GUID = uuid.UUID("5A6D6F72-7600-4D4F-8000-000000000001")
PARTITION_GUID = uuid.UUID("5A6D6F72-7600-4D4F-8000-000000000002")

LICENCE_FILES = ("Apache-2.0", "GPL-2", "GPL-3", "LGPL-2.1", "MPL-2.0", "Artistic", "BSD")
WORDS = (
    "volume catalog extent fork node record header bitmap journal allocation block "
    "sector checksum partition image trailer offset length folder file name key"
).split()


def _text_pieces() -> tuple[bytes, bytes]:
    folder = Path("/usr/share/common-licenses")
    paths = [folder / name for name in LICENCE_FILES]
    if all(p.is_file() for p in paths):
        texts = [p.read_bytes() for p in paths]
        return b"".join(texts[:3]), b"".join(texts[3:]) * 4
    rng = random.Random(20240501)
    lines = [
        f"{i:06d} {' '.join(rng.choice(WORDS) for _ in range(rng.randint(4, 12)))}\n".encode()
        for i in range(6000)
    ]
    return b"".join(lines[:3500]), b"".join(lines[3500:])


def hfs_partition_data() -> bytes:
    first, second = _text_pieces()
    data = bytearray(HFS_SECTORS * SECTOR)
    data[: len(first)] = first
    second_at = 640 * 1024  # leaves a run of whole zero chunks in between
    data[second_at : second_at + len(second)] = second[: len(data) - second_at - 4096]
    return bytes(data)


def gpt_entries(type_guid: uuid.UUID = APPLE_HFS_TYPE, first_lba: int = HFS_FIRST_LBA, sectors: int = HFS_SECTORS) -> bytes:
    """The GPT partition table with one partition named "disk image"."""
    name = "disk image".encode("utf-16-le").ljust(72, b"\0")
    entry = struct.pack(
        "<16s16sQQQ72s",
        type_guid.bytes_le,
        PARTITION_GUID.bytes_le,
        first_lba,
        first_lba + sectors - 1,
        0,
        name,
    )
    return entry + bytes((GPT_ENTRIES - 1) * GPT_ENTRY_SIZE)


def gpt_header(disk_sectors: int, current: int, backup: int, table_lba: int, entries: bytes) -> bytes:
    def pack(crc: int) -> bytes:
        return struct.pack(
            "<8sIIIIQQQQ16sQIII",
            b"EFI PART",
            0x00010000,
            92,
            crc,
            0,
            current,
            backup,
            2 + GPT_TABLE_SECTORS,  # first usable LBA
            disk_sectors - 2 - GPT_TABLE_SECTORS,  # last usable LBA
            DISK_GUID.bytes_le,
            table_lba,
            GPT_ENTRIES,
            GPT_ENTRY_SIZE,
            zlib.crc32(entries),
        )

    return pack(zlib.crc32(pack(0))).ljust(SECTOR, b"\0")


def protective_mbr(disk_sectors: int) -> bytes:
    entry = struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1, min(disk_sectors - 1, 0xFFFFFFFF))
    return bytes(446) + entry + bytes(48) + b"\x55\xaa"


def gpt_disk(hfs_data: bytes) -> list[tuple[str, bytes]]:
    """The eight partitions of an hdiutil GPT disk around `hfs_data` (whole sectors), as (name, bytes) in
    blkx order; the free ranges are zeros."""
    assert len(hfs_data) % SECTOR == 0
    sectors = len(hfs_data) // SECTOR
    disk_sectors = HFS_FIRST_LBA + sectors + TRAILING_FREE_SECTORS + GPT_TABLE_SECTORS + 1
    entries = gpt_entries(APPLE_HFS_TYPE, HFS_FIRST_LBA, sectors)
    backup_table_lba = disk_sectors - 1 - GPT_TABLE_SECTORS
    return [
        ("Protective Master Boot Record (MBR : 0)", protective_mbr(disk_sectors)),
        ("GPT Header (Primary GPT Header : 1)", gpt_header(disk_sectors, 1, disk_sectors - 1, 2, entries)),
        ("GPT Partition Data (Primary GPT Table : 2)", entries),
        (" (Apple_Free : 3)", bytes((HFS_FIRST_LBA - 2 - GPT_TABLE_SECTORS) * SECTOR)),
        ("disk image (Apple_HFS : 4)", hfs_data),
        (" (Apple_Free : 5)", bytes(TRAILING_FREE_SECTORS * SECTOR)),
        ("GPT Partition Data (Backup GPT Table : 6)", entries),
        ("GPT Header (Backup GPT Header : 7)", gpt_header(disk_sectors, disk_sectors - 1, 1, backup_table_lba, entries)),
    ]


def sample_partitions(codec: str = "zlib") -> list[dmg.Partition]:
    partitions = []
    for ident, (name, data) in enumerate(gpt_disk(hfs_partition_data()), start=-1):
        if name == " (Apple_Free : 3)":
            # hdiutil stores free ranges as ignore runs with no bytes behind them.
            runs = [dmg.Run(dmg.IGNORE, 0, len(data) // SECTOR), dmg.Run(dmg.TERMINATOR)]
            partitions.append(dmg.Partition(name, runs, id=str(ident)))
        elif name == " (Apple_Free : 5)":
            runs = [dmg.Run(dmg.ZERO_FILL, 0, len(data) // SECTOR), dmg.Run(dmg.TERMINATOR)]
            partitions.append(dmg.Partition(name, runs, id=str(ident)))
        else:
            partitions.append(dmg.partition_from_data(name, data, codec, chunk_size=CHUNK_SIZE, id=str(ident)))
    return partitions


def modern_gpt_disk(volume: bytes, type_guid: uuid.UUID = APPLE_APFS_TYPE) -> list[tuple[str, bytes]]:
    """(blkx name, data) of a GPT disk holding ``volume`` (padded to whole 4 KiB), as recent macOS lays
    it out: the volume's partition is named plain "disk image", with no partition type in the name."""
    volume = bytes(volume) + bytes(-len(volume) % 4096)
    sectors = len(volume) // SECTOR
    disk_sectors = HFS_FIRST_LBA + sectors + GPT_TABLE_SECTORS + 1
    entries = gpt_entries(type_guid, HFS_FIRST_LBA, sectors)
    backup_table_lba = disk_sectors - 1 - GPT_TABLE_SECTORS
    return [
        ("Protective Master Boot Record (MBR : 0)", protective_mbr(disk_sectors)),
        ("GPT Header (Primary GPT Header : 1)", gpt_header(disk_sectors, 1, disk_sectors - 1, 2, entries)),
        ("GPT Partition Data (Primary GPT Table : 2)", entries),
        (" (Apple_Free : 3)", bytes((HFS_FIRST_LBA - 2 - GPT_TABLE_SECTORS) * SECTOR)),
        ("disk image", volume),
        ("GPT Partition Data (Backup GPT Table : 5)", entries),
        ("GPT Header (Backup GPT Header : 6)", gpt_header(disk_sectors, disk_sectors - 1, 1, backup_table_lba, entries)),
    ]


def _add_plst(tree: dict) -> dict:
    # hdiutil also writes a "plst" resource next to "blkx"; readers skip it.
    plst = bytearray(1032)
    plst[517] = plst[519] = 1
    tree["resource-fork"]["plst"] = [{"Attributes": "0x0050", "Data": bytes(plst), "ID": "0", "Name": ""}]
    return tree


def build_sample(codec: str = "zlib", **options) -> bytes:
    """The sample image; ``options`` go to dmg.build_dmg."""
    options.setdefault("plist_edit", _add_plst)
    return dmg.build_dmg(sample_partitions(codec), **options)


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(f"usage: {Path(argv[0]).name} OUT.dmg", file=sys.stderr)
        return 2
    out = Path(argv[1])
    out.write_bytes(build_sample())
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
