"""Extraction writes its files on the pool, a batch at a time: a tree of more files than one batch holds,
with empty files, deep folders and one large file (half data, half zeros), comes out the same
from an HFS+ image (both modes), a cpio payload and a XAR archive. The source folder is the oracle; the
volume is made by xorriso and the XAR by bsdtar."""

import os
import pathlib
import random
import stat
import subprocess

import pytest

import morv
from builders.hfs import hfs_volume_from_folder
from conftest import need_tool

BIG = 20 << 20  # many sink buffers and write pieces long


def make_tree(root: pathlib.Path) -> None:
    rng = random.Random(7)
    for i in range(700):
        folder = root / f"d{i % 13}" / f"e{i % 5}"
        if i % 97 == 0:
            folder = folder / "deep" / "deeper" / "deepest"
        folder.mkdir(parents=True, exist_ok=True)
        size = 0 if i % 50 == 0 else rng.randrange(1, 40000)
        (folder / f"f{i}").write_bytes(rng.randbytes(size))
    (root / "empty-folder").mkdir()
    (root / "big").write_bytes(rng.randbytes(BIG // 2) + bytes(BIG // 2 + 4321))


def tree_of(root: pathlib.Path) -> dict:
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = pathlib.Path(dirpath).relative_to(root)
        for d in dirnames:
            out[str(rel / d)] = None
        for f in filenames:
            out[str(rel / f)] = (pathlib.Path(dirpath) / f).read_bytes()
    return out


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree") / "src"
    make_tree(root)
    return root


def extract_hfs(source, work, dest, mode):
    need_tool("xorriso")
    image = work / "tree.dmg"
    builder = morv.DmgBuilder()
    builder.add_partition("disk image (Apple_HFS : 1)", hfs_volume_from_folder(source, work))
    builder.build(str(image))
    with morv.open(str(image)) as pipeline, pipeline.filesystem(mode) as fs:
        return fs.extract_all(str(dest))


def extract_cpio(source, work, dest, mode):
    b = morv.CpioBuilder()
    for dirpath, dirnames, filenames in os.walk(source):
        dirnames.sort()
        rel = pathlib.Path(dirpath).relative_to(source)
        for d in dirnames:
            b.add_directory(f"./{rel / d}", mode=0o755)
        for f in sorted(filenames):
            b.add_file(f"./{rel / f}", (pathlib.Path(dirpath) / f).read_bytes(), mode=0o640)
    return morv.Archive.from_cpio(b.finish()).extract_all(str(dest))


def extract_xar(source, work, dest, mode):
    need_tool("bsdtar")
    archive = work / "tree.xar"
    subprocess.run(["bsdtar", "--format", "xar", "-cf", str(archive), "-C", str(source), "."], check=True)
    with morv.XarArchive.open(str(archive)) as xar:
        return xar.extract_all(str(dest))


@pytest.mark.parametrize(
    "extract, mode",
    [(extract_hfs, "temp_file"), (extract_hfs, "in_memory"), (extract_cpio, None), (extract_xar, None)],
    ids=["hfs-temp-file", "hfs-in-memory", "cpio", "xar"],
)
def test_a_tree_of_many_batches_comes_out_whole(source, tmp_path, extract, mode):
    dest = tmp_path / "out"
    stats = extract(source, tmp_path, dest, mode)
    expected = tree_of(source)
    got = tree_of(dest)
    assert sorted(got) == sorted(expected)
    assert got == expected
    files = [v for v in expected.values() if v is not None]
    assert (stats.files, stats.bytes) == (len(files), sum(map(len, files)))
    if extract is extract_cpio:
        assert stat.S_IMODE((dest / "big").stat().st_mode) == 0o640
