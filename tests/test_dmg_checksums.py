"""The block map's partition CRC-32 on every road that decodes a partition (both DmgArchive decoders,
the to-file calls, the pipeline in both modes), and what the in-memory roads say when a partition
cannot fit in memory."""

from __future__ import annotations

import zlib
from pathlib import Path

import pytest

import morv
from builders import dmg

HFS_NAME = "disk image (Apple_HFS : 1)"


def read_in_memory(path: str, target: Path) -> bytes:
    with morv.DmgArchive.open(path) as archive:
        return archive.extract_partition(0)


def read_main_in_memory(path: str, target: Path) -> bytes:
    with morv.DmgArchive.open(path) as archive:
        return archive.extract_main_partition()


def read_to_file(path: str, target: Path) -> bytes:
    with morv.DmgArchive.open(path) as archive:
        archive.extract_partition_to(0, str(target))
    return target.read_bytes()


def read_main_to_file(path: str, target: Path) -> bytes:
    with morv.DmgArchive.open(path) as archive:
        archive.extract_main_partition_to(str(target))
    return target.read_bytes()


def list_through_pipeline(mode: str):
    def road(path: str, target: Path) -> list[str]:
        return sorted(e.name for e in morv.open(path).filesystem(mode).list_directory("/"))

    return road


ROADS = {
    "extract_partition": read_in_memory,
    "extract_main_partition": read_main_in_memory,
    "extract_partition_to": read_to_file,
    "extract_main_partition_to": read_main_to_file,
    "filesystem temp_file": list_through_pipeline("temp_file"),
    "filesystem in_memory": list_through_pipeline("in_memory"),
}


@pytest.fixture
def volume(fixtures) -> bytes:
    return (fixtures / "hfsplus" / "basic.hfs").read_bytes()


def image_with_checksum(tmp_path: Path, volume: bytes, checksum: int) -> str:
    # 16 KiB runs, so the parallel decoder joins the CRCs of several runs.
    part = dmg.partition_from_data(HFS_NAME, volume, "zlib", chunk_size=16 * 1024, checksum=checksum)
    path = tmp_path / f"crc-{checksum:08x}.dmg"
    dmg.write_dmg(path, [part])
    return str(path)


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_a_partition_that_matches_its_checksum_decodes(tmp_path, volume, road):
    path = image_with_checksum(tmp_path, volume, zlib.crc32(volume))
    result = road(path, tmp_path / "out.img")
    if isinstance(result, bytes):
        assert result == volume
    else:
        assert "dirA" in result


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_a_partition_that_differs_from_its_checksum_is_refused_and_leaves_nothing(tmp_path, volume, road):
    good = zlib.crc32(volume)
    stored = good ^ 0x00800000
    path = image_with_checksum(tmp_path, volume, stored)
    before = set(tmp_path.iterdir())
    with pytest.raises(morv.InvalidFormatError, match=rf"checksum mismatch: expected {stored:#x}, got {good:#x}$"):
        road(path, tmp_path / "out.img")
    assert set(tmp_path.iterdir()) == before  # no output file, no temporary file


@pytest.mark.parametrize("sum_over", ["runs", "whole partition"])
def test_a_checksum_over_the_runs_or_over_the_whole_partition_is_accepted(tmp_path, volume, sum_over):
    # The volume's first 64 KiB as a zlib run, a gap of 8 sectors, the rest as a raw run, and 16 sectors
    # of tail that no run covers: the sums differ by the gap and the tail.
    head, rest = volume[:65536], volume[65536:]
    gap, tail = 8, 16
    runs = [dmg.Run(dmg.ZLIB, 0, len(head) // dmg.SECTOR, zlib.compress(head)),
            dmg.Run(dmg.RAW, (len(head) // dmg.SECTOR) + gap, len(rest) // dmg.SECTOR, rest),
            dmg.Run(dmg.TERMINATOR, (len(volume) // dmg.SECTOR) + gap)]
    partition = head + bytes(gap * dmg.SECTOR) + rest + bytes(tail * dmg.SECTOR)
    runs_crc = zlib.crc32(rest, zlib.crc32(head))
    checksum = runs_crc if sum_over == "runs" else zlib.crc32(partition)
    path = tmp_path / "gaps.dmg"
    dmg.write_dmg(path, [dmg.Partition(HFS_NAME, runs, sector_count=len(partition) // dmg.SECTOR, checksum=checksum)])
    for name in ("extract_partition", "extract_main_partition", "extract_partition_to", "extract_main_partition_to"):
        assert ROADS[name](str(path), tmp_path / "out.img") == partition, name
    for name in ("filesystem temp_file", "filesystem in_memory"):
        assert "dirA" in ROADS[name](str(path), tmp_path / "out.img"), name
    bad = tmp_path / "bad.dmg"
    dmg.write_dmg(bad, [dmg.Partition(HFS_NAME, runs, sector_count=len(partition) // dmg.SECTOR, checksum=checksum ^ 1)])
    with pytest.raises(morv.InvalidFormatError,
                       match=rf"checksum mismatch: expected {checksum ^ 1:#x}, got {zlib.crc32(partition):#x}$"):
        read_in_memory(str(bad), tmp_path / "x")


def test_damaged_run_data_under_a_correct_checksum_is_refused(tmp_path, volume):
    # A raw run decodes whatever its bytes are: only the partition CRC can tell that one changed.
    damaged = bytearray(volume)
    damaged[5000] ^= 0x01
    runs = [dmg.Run(dmg.RAW, 0, len(volume) // dmg.SECTOR, bytes(damaged)), dmg.Run(dmg.TERMINATOR, len(volume) // dmg.SECTOR)]
    path = tmp_path / "raw.dmg"
    dmg.write_dmg(path, [dmg.Partition(HFS_NAME, runs, checksum=zlib.crc32(volume))])
    for road in ROADS.values():
        with pytest.raises(morv.InvalidFormatError, match="checksum mismatch"):
            road(str(path), tmp_path / "out.img")


@pytest.mark.parametrize("road", [read_in_memory, read_main_in_memory, list_through_pipeline("in_memory")],
                         ids=["extract_partition", "extract_main_partition", "filesystem in_memory"])
def test_a_partition_larger_than_memory_is_refused_by_size(tmp_path, road):
    sectors = 1 << 40  # 512 TiB of zeros: no machine holds it, and no byte of it is stored
    runs = [dmg.Run(dmg.ZERO_FILL, 0, sectors), dmg.Run(dmg.TERMINATOR, sectors)]
    path = tmp_path / "huge.dmg"
    dmg.write_dmg(path, [dmg.Partition(HFS_NAME, runs)])
    with pytest.raises(MemoryError, match=rf"^partition of {sectors * dmg.SECTOR} bytes does not fit in memory$"):
        road(str(path), tmp_path / "out.img")
