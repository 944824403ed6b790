"""Extraction to the host: a file that fails leaves no partly written file behind and the error names it
(filesystem, cpio and XAR); zero blocks of a volume become holes; deep trees cost per entry, not per
entry and level; the hidden HFS+ metadata folders are not extracted."""

from __future__ import annotations

import os
import re
import struct
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import morv
from builders import dmg
from builders.apfs import ApfsBuilder

HFS_NAME = "disk image (Apple_HFS : 1)"


def hfs_dmg(tmp_path: Path, volume: bytes, name: str = "hfs.dmg") -> str:
    builder = morv.DmgBuilder()
    builder.add_partition(HFS_NAME, volume)
    path = tmp_path / name
    builder.build(str(path))
    return str(path)


def files_under(dest: Path) -> dict[str, bytes]:
    return {str(p.relative_to(dest)): p.read_bytes() for p in dest.rglob("*") if p.is_file()}


# A full disk, played by the file-size limit: a write past it fails with EFBIG instead of a signal.
FULL_DISK = r"""
import resource, signal, sys
import morv
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
kind, source, dest, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
if kind == "filesystem":
    dmg = morv.open(source)
    fs = dmg.filesystem("in_memory")  # the temporary-file mode would meet the limit itself
elif kind == "cpio":
    archive = morv.Archive.from_cpio(open(source, "rb").read())
else:
    archive = morv.XarArchive.open(source)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    (fs if kind == "filesystem" else archive).extract_all(dest)
except morv.MorvError as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("no error")
"""


def full_disk_sources(kind: str, fixtures: Path, tmp_path: Path) -> tuple[str, dict[str, bytes], str]:
    """The archive to extract, what every one of its files holds, and the file that cannot fit."""
    if kind == "filesystem":
        raw = fixtures / "hfsplus" / "basic.hfs"
        with morv.HfsVolume.open(str(raw)) as vol:
            contents = {w.path[1:]: vol.read_file(w.path) for w in vol.walk() if w.kind == "file"}
        return hfs_dmg(tmp_path, raw.read_bytes()), contents, "dirA/big.bin"
    if kind == "cpio":
        builder = morv.CpioBuilder()
        contents = {"small.txt": b"fits", "sub/big.bin": os.urandom(70000), "z.txt": b"after"}
        for name, data in contents.items():
            builder.add_file(name, data)
        path = tmp_path / "payload.cpio"
        path.write_bytes(builder.finish())
        return str(path), contents, "sub/big.bin"
    path = fixtures / "pkg" / "out" / "xar" / "bsdtar-none.xar"
    with morv.XarArchive.open(str(path)) as x:
        contents = {f.path: x.read_file(i) for i, f in enumerate(x.files) if f.size}
    return str(path), contents, "dir/sub/b.txt"


@pytest.mark.parametrize("kind", ["filesystem", "cpio", "xar"])
def test_a_full_disk_leaves_no_partial_file(kind, fixtures, tmp_path):
    source, contents, too_big = full_disk_sources(kind, fixtures, tmp_path)
    dest = tmp_path / "dest"
    limit = 2048
    assert len(contents[too_big]) > limit
    run = subprocess.run([sys.executable, "-c", FULL_DISK, kind, source, str(dest), str(limit)],
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("IoError: ") and "File too large (os error 27)" in run.stdout
    assert too_big in run.stdout
    left = files_under(dest)
    assert too_big not in left
    # Whatever was written before the failure is complete.
    assert all(contents[name] == data for name, data in left.items())


def test_a_compressed_file_is_refused_and_not_left_empty(fixtures, tmp_path):
    # An APFS volume written by macOS with a decmpfs-compressed file.
    builder = morv.DmgBuilder()
    builder.add_partition("disk image (Apple_APFS : 1)", (fixtures / "apfs" / "apfs-forensic-apfs_content.bin").read_bytes())
    path = tmp_path / "apfs.dmg"
    builder.build(str(path))
    dest = tmp_path / "dest"
    with morv.open(str(path)) as d, d.filesystem() as fs:
        with pytest.raises(morv.UnsupportedError, match=r"^APFS error: unsupported: compressed file: /compressed\.txt$"):
            fs.extract_all(str(dest))
        assert (dest / "sparse.bin").read_bytes() == fs.read_file("/sparse.bin")  # walked before it
    assert not (dest / "compressed.txt").exists()
    # sparse.bin is 68 KiB of hole and one 4 KiB block of data: only the data takes disk.
    assert allocated(dest / "sparse.bin") <= 8192


def allocated(path: Path) -> int:
    return path.stat().st_blocks * 512


def test_zero_blocks_of_a_volume_become_holes(fixtures, tmp_path):
    volume = bytearray((fixtures / "hfsplus" / "basic.hfs").read_bytes())
    # dirA/big.bin's 70000 bytes lie at block 16 (2048-byte blocks): stored zeros, not a hole, on the volume.
    volume[16 * 2048 : 16 * 2048 + 70000] = bytes(70000)
    dest = tmp_path / "dest"
    with morv.open(hfs_dmg(tmp_path, bytes(volume))) as d, d.filesystem() as fs:
        stats = fs.extract_all(str(dest))
    big = dest / "dirA" / "big.bin"
    assert big.read_bytes() == bytes(70000) and stats.bytes >= 70000
    assert allocated(big) <= 8192  # the last partial block only


def test_zero_blocks_of_a_payload_become_holes(tmp_path):
    builder = morv.CpioBuilder()
    builder.add_file("mixed", b"head" + bytes(8 << 20) + b"tail")
    builder.add_file("zeros", bytes(8 << 20))
    dest = tmp_path / "dest"
    stats = morv.Archive.from_cpio(builder.finish()).extract_all(str(dest))
    assert (stats.files, stats.bytes) == (2, 2 * (8 << 20) + 8)
    assert (dest / "mixed").read_bytes() == b"head" + bytes(8 << 20) + b"tail"
    assert (dest / "zeros").read_bytes() == bytes(8 << 20)
    assert allocated(dest / "mixed") <= 8192  # the first and the last block
    assert allocated(dest / "zeros") == 0


def test_a_failing_file_is_named_once(tmp_path):
    # An APFS file of 12288 bytes whose extents hold 4096: extraction says what reading it says.
    b = ApfsBuilder()
    b.file_with_extents("/f", 12288, [(0, 4096, b.write_data(b"x" * 4096))])
    path = tmp_path / "short.dmg"
    path.write_bytes(dmg.build_dmg([dmg.partition_from_data("disk image (Apple_APFS : 4)", b.build())]))
    with morv.open(str(path)) as d, d.filesystem() as fs:
        with pytest.raises(morv.InvalidFormatError) as read:
            fs.read_file("/f")
        with pytest.raises(morv.InvalidFormatError) as extracted:
            fs.extract_all(str(tmp_path / "dest"))
    assert str(extracted.value) == str(read.value) == "APFS error: corrupted data: /f: extents end at byte 4096 of 12288"


def test_a_damaged_extent_leaves_no_partial_file(fixtures, tmp_path):
    volume = bytearray((fixtures / "hfsplus" / "basic.hfs").read_bytes())
    # dirA/big.bin: 70000 bytes in one run of 35 blocks at block 16. Split the run in two and send the
    # second half past the end of the volume: the first 40960 bytes are read and written, then the read fails.
    fork = volume.find(struct.pack(">QII", 70000, 2048, 35))
    assert fork > 0 and struct.unpack_from(">II", volume, fork + 16) == (16, 35)
    struct.pack_into(">IIII", volume, fork + 16, 16, 20, 0x00FFFFFF, 15)
    dest = tmp_path / "dest"
    with morv.open(hfs_dmg(tmp_path, bytes(volume))) as d, d.filesystem() as fs:
        with pytest.raises(morv.IoError, match=r"^HFS\+ error: I/O error: /dirA/big\.bin: failed to fill whole buffer$"):
            fs.extract_all(str(dest))
    assert (dest / "dirA").is_dir() and not (dest / "dirA" / "big.bin").exists()


def deep_payload(depth: int, rounds: int) -> bytes:
    """A chain of `depth` folders and `rounds` files in each, listed round by round from the top down, so
    that every file lies in another folder than the one before."""
    builder = morv.CpioBuilder()
    for level in range(1, depth + 1):
        builder.add_directory("d/" * (level - 1) + "d")
    for r in range(rounds):
        for level in range(1, depth + 1):
            builder.add_file("d/" * level + f"f{r}", b"x")
    return builder.finish()


# Extracts the cpio archive argv[1] to argv[2] and checks the file count (argv[3]).
EXTRACT_CHILD = """
import sys
import morv
with open(sys.argv[1], "rb") as f:
    archive = morv.Archive.from_cpio(f.read())
assert archive.extract_all(sys.argv[2]).files == int(sys.argv[3])
"""
# A path-taking call and its path: the first quoted argument.
PATH_CALL = re.compile(r'\b(?:openat2?|mkdirat)\([^,]*, "((?:[^"\\]|\\.)*)"')


def path_steps(tmp_path: Path, name: str, payload: bytes, files: int) -> int:
    """The path components that the openat, openat2 and mkdirat calls of a child process extracting
    `payload` hand the kernel to resolve, all threads: the work of finding each entry's folder, whether
    the walk is made in user space or by one call that resolves a long path."""
    (tmp_path / f"{name}.cpio").write_bytes(payload)
    trace = tmp_path / f"{name}.strace"
    command = ["strace", "-f", "-s", "65536", "-o", str(trace), "-e", "trace=openat,openat2,mkdirat",
               sys.executable, "-B", "-c", EXTRACT_CHILD, str(tmp_path / f"{name}.cpio"), str(tmp_path / name),
               str(files)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    return sum(m.group(1).strip("/").count("/") + 1 for m in PATH_CALL.finditer(trace.read_text()))


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed (scripts/setup.sh installs it)")
def test_deep_trees_cost_per_entry_not_per_level(tmp_path):
    # Deeper than the directories the extractor keeps open, and every file in another folder than the
    # one before: resolving each file's path from the top would cost files * depth / 2 = 180,000 steps.
    depth, rounds = 300, 4
    flat = morv.CpioBuilder()
    for i in range(depth * rounds):
        flat.add_file(f"f{i}", b"x")
    flat_steps = path_steps(tmp_path, "flat", flat.finish(), depth * rounds)
    deep_steps = path_steps(tmp_path, "deep", deep_payload(depth, rounds), depth * rounds)
    assert (tmp_path / "deep" / ("d/" * depth + "f3")).read_bytes() == b"x"
    # The same files and interpreter start. The deep tree adds its folders and a folder change before
    # every file, a few steps per entry.
    entries = depth * rounds + depth
    assert deep_steps - flat_steps < 3 * entries, (deep_steps, flat_steps)


@pytest.mark.parametrize("image", ["hfsplus_zlib.dmg", "hfsplus_bzip2.dmg"])
def test_hidden_hfs_folders_are_not_extracted(fixtures, tmp_path, image):
    dest = tmp_path / "dest"
    with morv.open(str(fixtures / "dmg" / image)) as d, d.filesystem() as fs:
        walked = {w.path for w in fs.walk()}
        assert "/.HFS+ Private Directory Data\r" in walked and "/\0\0\0\0HFS+ Private Data/iNode21" in walked
        stats = fs.extract_all(str(dest))
        hard_link = fs.read_file("/file_hardlink1")
    names = {p.name for p in dest.iterdir()}
    assert ".HFS+ Private Directory Data\r" not in names and not any("Private" in n for n in names)
    # The hard link's content is extracted through the link.
    assert (dest / "file_hardlink1").read_bytes() == hard_link and len(hard_link) == 9
    assert stats.files == len([p for p in dest.rglob("*") if p.is_file()])
