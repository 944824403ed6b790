"""HFS+ volumes made by xorriso from a folder: the folder is the oracle for what the volume holds."""

import pathlib
import shutil
import struct
import subprocess


def cut_apple_hfs(iso: bytes) -> bytes:
    """The Apple_HFS partition of an Apple Partition Map (512-byte entries from block 1)."""
    for i in range(1, 16):
        e = iso[i * 512 : (i + 1) * 512]
        if e[:2] != b"PM":
            break
        start, count = struct.unpack(">II", e[8:16])
        if e[48:80].rstrip(b"\0") == b"Apple_HFS":
            return iso[start * 512 : (start + count) * 512]
    raise AssertionError("no Apple_HFS partition")


def hfs_volume_from_folder(src: pathlib.Path, work: pathlib.Path, block_size: int = 2048) -> bytes:
    """An HFS+ volume holding the tree under `src` (xorriso must be installed)."""
    if shutil.which("xorriso") is None:
        raise RuntimeError("xorriso is not installed")
    iso = work / "volume.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-hfsplus", "-hfsplus-block-size", str(block_size), "-o", str(iso),
                    str(src)], check=True, capture_output=True)
    return cut_apple_hfs(iso.read_bytes())
