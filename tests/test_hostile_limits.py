"""Small hostile files against memory, disk and the clock.

Each case is a file of a few kilobytes (made here with the test-side builders) that once made the module
write gigabytes, allocate gigabytes or work for minutes. It runs in a child interpreter under a cap on its
address space (left out under a sanitizer, whose shadow memory needs terabytes of it), a cap on the size
of any file it writes (RLIMIT_FSIZE) and a TMPDIR of its own, and must end in a named morv error or in a
bounded result: within its time, with little disk left allocated and nothing left behind in TMPDIR.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest

from builders import apfs, dmg, xar
from builders.hfs import hfs_volume_from_folder
from builders.payload import newc, pbzx
from conftest import limited_child_env, need_tool

MiB = 1 << 20
GiB = 1 << 30

# The child: limits first, then the call; prints what it ended in and how long the call took.
CHILD = r"""
import json, os, resource, signal, sys, time
spec = json.loads(sys.argv[1])
if not os.environ.get("MORV_SANITIZED"):
    resource.setrlimit(resource.RLIMIT_AS, (spec["address_space"],) * 2)
resource.setrlimit(resource.RLIMIT_FSIZE, (spec["file_size"],) * 2)
if spec["killed_at_file_size"]:
    # CPython ignores SIGXFSZ (a write past the cap fails with EFBIG); the default kills the process
    # where it stands, as a kill -9 would.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
import morv
started = time.monotonic()
try:
    outcome = "ok: " + repr(eval(spec["call"], {"morv": morv}, spec["names"]))
except morv.MorvError as e:
    outcome = f"{type(e).__name__}: {e}"
except MemoryError as e:
    outcome = f"MemoryError: {e}"
print(json.dumps({"outcome": outcome, "seconds": time.monotonic() - started}))
"""


@dataclass
class Bomb:
    """One hostile case: `build` writes its inputs into a folder and returns the names `call` uses
    (`dest` is always an empty folder for outputs); `outcome` is a regular expression over what the
    child ends in ("ok: <repr>", "<Error class>: <message>" or "killed")."""

    name: str
    build: Callable[[Path], dict]
    call: str
    outcome: str
    seconds: float = 60.0  # bound on the call's own time
    disk: int = 16 * MiB  # bound on the bytes left allocated under the outputs and TMPDIR
    address_space: int = 1 * GiB
    file_size: int = 64 * MiB
    killed_at_file_size: bool = False


def allocated_bytes(root: Path) -> int:
    return sum(p.lstat().st_blocks * 512 for p in root.rglob("*"))


def run_bomb(bomb: Bomb, tmp_path: Path) -> dict:
    inputs, scratch = tmp_path / "inputs", tmp_path / "scratch"
    inputs.mkdir()
    (scratch / "tmp").mkdir(parents=True)
    (scratch / "dest").mkdir()
    names = {"dest": str(scratch / "dest"), **bomb.build(inputs)}
    spec = {"call": bomb.call, "names": names, "address_space": bomb.address_space,
            "file_size": bomb.file_size, "killed_at_file_size": bomb.killed_at_file_size}
    env = limited_child_env(TMPDIR=str(scratch / "tmp"))
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(spec)], env=env, cwd=scratch,
                           capture_output=True, text=True, timeout=bomb.seconds * 3 + 60)
    if child.returncode == -signal.SIGXFSZ and bomb.killed_at_file_size:
        result = {"outcome": "killed", "seconds": 0.0}
    else:
        assert child.returncode == 0, f"child ended with {child.returncode}: {child.stderr[-2000:]}"
        result = json.loads(child.stdout.strip().splitlines()[-1])
    result["disk"] = allocated_bytes(scratch)
    result["left_in_tmpdir"] = sorted(p.name for p in (scratch / "tmp").iterdir())
    result["left_in_dest"] = sorted(p.name for p in (scratch / "dest").iterdir())[:10]
    return result


# ---- the inputs

HFS_NAME = "disk image (Apple_HFS : 1)"
PATTERN = bytes(range(1, 256)) * 4  # compresses well, never all zeros


def repeated(count: int) -> bytes:
    return (PATTERN * (count // len(PATTERN) + 1))[:count]


def image_of_folder(folder: Path, work: Path) -> bytes:
    """A disk image holding an HFS+ volume of `folder`; zero chunks become zero-fill runs."""
    need_tool("xorriso")
    volume = hfs_volume_from_folder(folder, work)
    return dmg.build_dmg([dmg.partition_from_data(HFS_NAME, volume)])


def runs_sharing_one_block(folder: Path) -> dict:
    # 64 runs of 8 MiB each, every one pointing at the same stored zlib block: 512 MiB from 8 KB.
    block = zlib.compress(repeated(8 * MiB), 9)
    sectors = 8 * MiB // dmg.SECTOR
    runs = [dmg.Run(dmg.ZLIB, i * sectors, sectors, block if i == 0 else b"", 0, len(block)) for i in range(64)]
    runs.append(dmg.Run(dmg.TERMINATOR, 64 * sectors, 0))
    path = folder / "shared.dmg"
    dmg.write_dmg(path, [dmg.Partition(HFS_NAME, runs, checksum=bytes(dmg.CHECKSUM_FIELD_SIZE))])
    return {"path": str(path)}


def xar_with(folder: Path, name: str, stored: bytes, size: int) -> str:
    heap = xar.Heap()
    path = folder / f"{name}.xar"
    path.write_bytes(xar.build_xar([xar.file_entry(name, heap.add(stored), size=size, encoding=xar.ZLIB)], heap))
    return str(path)


def xar_inflating_past_its_size(folder: Path) -> dict:
    # Declares 10 bytes, inflates to 256 MiB.
    return {"path": xar_with(folder, "bomb", xar.zlib_of_zeros(256 * MiB), 10)}


def xar_shorter_than_its_size(folder: Path) -> dict:
    return {"path": xar_with(folder, "short", zlib.compress(b"ten bytes!"), 1000)}


def xar_claiming_more_than_the_address_space(folder: Path) -> dict:
    # Declares 16 GiB (within the machine's memory, beyond the child's address space), stores ten bytes.
    return {"path": xar_with(folder, "claims", zlib.compress(b"ten bytes!"), 16 * GiB)}


def apfs_file_claiming_more_than_the_address_space(folder: Path) -> dict:
    b = apfs.ApfsBuilder()
    b.file_with_extents("/claims", 16 * GiB, [(0, apfs.BLOCK_SIZE, b.write_data(b"x" * apfs.BLOCK_SIZE))])
    path = folder / "claims.apfs"
    path.write_bytes(b.build())
    return {"path": str(path)}


def package_whose_distribution_inflates(folder: Path) -> dict:
    tree = folder / "volume"
    tree.mkdir()
    heap = xar.Heap()
    files = [xar.file_entry("Distribution", heap.add(xar.zlib_of_zeros(256 * MiB)), size=10, encoding=xar.ZLIB)]
    (tree / "bomb.pkg").write_bytes(xar.build_xar(files, heap))
    path = folder / "package.dmg"
    path.write_bytes(image_of_folder(tree, folder))
    return {"path": str(path)}


def volume_with_a_sparse_file(folder: Path) -> dict:
    # A 128 MiB file of zeros: zero-fill runs in the image, and holes when extracted.
    tree = folder / "volume"
    tree.mkdir()
    with open(tree / "zeros", "wb") as f:
        f.truncate(128 * MiB)
    (tree / "small").write_bytes(b"data")
    path = folder / "sparse.dmg"
    path.write_bytes(image_of_folder(tree, folder))
    return {"path": str(path)}


def partition_larger_than_memory(folder: Path) -> dict:
    sectors = 16 * GiB // dmg.SECTOR
    runs = [dmg.Run(dmg.ZERO_FILL, 0, sectors), dmg.Run(dmg.TERMINATOR, sectors, 0)]
    path = folder / "large.dmg"
    dmg.write_dmg(path, [dmg.Partition(HFS_NAME, runs)])
    return {"path": str(path)}


def deep_payload(folder: Path) -> dict:
    # 8,000 empty files at depth 1,000: 16 MB of names in 24 KB.
    deep = "./" + "d/" * 1000
    path = folder / "deep.pbzx"
    path.write_bytes(pbzx(newc((f"{deep}f{i}", 0o100644, b"") for i in range(8000)), 16 * MiB, preset=1))
    return {"path": str(path)}


def partition_to_file(folder: Path) -> dict:
    path = folder / "large.dmg"
    dmg.write_dmg(path, [dmg.partition_from_data(HFS_NAME, repeated(32 * MiB))])
    return {"path": str(path)}


def container_with_a_huge_checkpoint_area(count: int) -> Callable[[Path], dict]:
    # A 16 GiB sparse container whose checkpoint descriptor area claims `count` blocks (the top bit
    # marks a non-contiguous area).
    def build(folder: Path) -> dict:
        path = folder / "checkpoints.apfs"
        with open(path, "wb") as f:
            f.write(apfs.nx_superblock(block_count=16 * GiB // apfs.BLOCK_SIZE, xp_desc_base=1,
                                       xp_desc_blocks=count, xp_data_base=2, xp_data_blocks=1))
            f.truncate(16 * GiB)
        return {"path": str(path)}

    return build


ANY_END = r"^(ok: |\w+Error: )"

BOMBS = [
    # A stored byte belongs to at most one run, for both decoders.
    Bomb("runs_share_stored_bytes_temp_file", runs_sharing_one_block,
         "morv.open(path).filesystem('temp_file')", r"^InvalidFormatError: .*invalid block map"),
    Bomb("runs_share_stored_bytes_in_memory", runs_sharing_one_block,
         "morv.open(path).filesystem('in_memory')", r"^InvalidFormatError: .*invalid block map"),
    # An entry decodes to exactly its declared size.
    Bomb("xar_entry_inflates_past_its_size_read", xar_inflating_past_its_size,
         "len(morv.XarArchive.open(path).read_file(0))", r"^DecompressionError: .*bomb"),
    Bomb("xar_entry_inflates_past_its_size_extract", xar_inflating_past_its_size,
         "morv.XarArchive.open(path).extract_all(dest)", r"^DecompressionError: .*bomb"),
    Bomb("xar_entry_shorter_than_its_size", xar_shorter_than_its_size,
         "len(morv.XarArchive.open(path).read_file(0))", r"^DecompressionError: .*short"),
    # A whole-object read sized from a record that claims more than can be allocated fails as the reader
    # says, not with the allocation's MemoryError.
    Bomb("xar_entry_claims_more_than_the_address_space", xar_claiming_more_than_the_address_space,
         "len(morv.XarArchive.open(path).read_file(0))", r"^DecompressionError: .*decodes to 10 bytes"),
    Bomb("apfs_file_claims_more_than_the_address_space", apfs_file_claiming_more_than_the_address_space,
         "len(morv.ApfsVolume.open(path).read_file('/claims'))", r"^InvalidFormatError: .*/claims"),
    Bomb("package_distribution_inflates", package_whose_distribution_inflates,
         "morv.open(path).filesystem().open_pkg('/bomb.pkg').distribution()",
         r"^DecompressionError: .*Distribution"),
    # Zeros of a volume are extracted as holes.
    Bomb("sparse_file_extracts_as_holes", volume_with_a_sparse_file,
         "morv.open(path).filesystem().extract_all(dest)", r"^ok: ", disk=8 * MiB, file_size=1 * GiB),
    # A refused allocation says what and how much.
    Bomb("partition_larger_than_memory_pipeline", partition_larger_than_memory,
         "morv.open(path).filesystem('in_memory')", r"^MemoryError: .*17179869184 bytes"),
    Bomb("partition_larger_than_memory_archive", partition_larger_than_memory,
         "len(morv.DmgArchive.open(path).extract_partition(0))", r"^MemoryError: .*17179869184 bytes"),
    # Extraction cost grows with entries, not entries times depth.
    Bomb("deep_paths_extract_in_linear_time", deep_payload,
         "morv.Archive.open(path).extract_all(dest)", r"^ok: ", seconds=10),
    # A killed extraction leaves nothing beside its target.
    Bomb("killed_partition_extraction_leaves_nothing", partition_to_file,
         "morv.DmgArchive.open(path).extract_partition_to(0, dest + '/partition.img')", r"^killed$",
         file_size=8 * MiB, killed_at_file_size=True),
    # The checkpoint scan is bounded whatever the descriptor count says.
    Bomb("checkpoint_scan_is_bounded", container_with_a_huge_checkpoint_area(0xFFFFFFFF),
         "morv.ApfsVolume.open(path)", ANY_END, seconds=5),
    Bomb("contiguous_checkpoint_scan_is_bounded", container_with_a_huge_checkpoint_area(0x7FFFFFFF),
         "morv.ApfsVolume.open(path)", ANY_END, seconds=5),
]

# Cases whose fix is still to land: their inputs are made above, the table leaves them out until then.
AWAITING_FIX: set[str] = set()


@pytest.mark.parametrize("bomb", [b for b in BOMBS if b.name not in AWAITING_FIX], ids=lambda b: b.name)
def test_small_hostile_file_stays_within_bounds(bomb, tmp_path):
    result = run_bomb(bomb, tmp_path)
    assert re.search(bomb.outcome, result["outcome"]), result
    assert result["seconds"] < bomb.seconds, result
    assert result["disk"] <= bomb.disk, result
    assert result["left_in_tmpdir"] == [], result
    if bomb.killed_at_file_size:
        assert result["left_in_dest"] == [], result


def test_every_awaited_case_is_in_the_table():
    assert AWAITING_FIX <= {b.name for b in BOMBS}


if __name__ == "__main__":
    # What every case does today, awaited fixes included: python tests/test_hostile_limits.py
    import tempfile

    for bomb in BOMBS:
        with tempfile.TemporaryDirectory() as work:
            try:
                print(bomb.name, run_bomb(bomb, Path(work)), flush=True)
            except (AssertionError, subprocess.TimeoutExpired) as e:
                print(bomb.name, "FAILED:", str(e)[:300], flush=True)
