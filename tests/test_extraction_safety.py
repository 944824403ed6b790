"""What an extraction does to the destination besides writing its entries: a failure leaves the user's
files and the directories it did not need alone, extractions into one folder do not disturb each other,
hard links stay links, and data stored once is not multiplied on disk."""

import os
import pathlib
import threading
import zlib

import pytest

import morv
from builders.hfs import hfs_volume_from_folder
from builders.payload import newc, newc_entry, pbzx
from conftest import need_tool
from test_xar import entry, toc, typed, write_xar


def names_below(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*"))


def allocated(paths):
    """Bytes of disk held by the distinct inodes among `paths`."""
    seen = {}
    for p in paths:
        st = os.lstat(p)
        seen[(st.st_dev, st.st_ino)] = st.st_blocks * 512
    return sum(seen.values())


# Entries a (a file), b (a file), later/ and later/f, in extraction order, as each format stores them.
def cpio_source(tmp_path):
    data = newc([("a", 0o100644, b"new a"), ("b", 0o100644, b"new b"), ("later", 0o40755, b""),
                 ("later/f", 0o100644, b"f")])
    return lambda dest: morv.Archive.from_cpio(data).extract_all(dest)


def xar_source(tmp_path):
    # Sorted by tree order, folders first: d, d/a, later, later/f, b.
    path = write_xar(tmp_path / "s.xar", toc(
        "<file id='1'><name>d</name><type>directory</type>" + entry("a", 0, 5) + "</file>"
        + "<file id='2'><name>later</name><type>directory</type>" + entry("f", 5, 1) + "</file>"
        + entry("b", 6, 5)), b"new af" + b"new b")

    def run(dest):
        with morv.XarArchive.open(str(path)) as xar:
            return xar.extract_all(dest)
    return run


def hfs_source(mode):
    def make(tmp_path):
        need_tool("xorriso")
        src = tmp_path / "src"
        (src / "later").mkdir(parents=True)
        (src / "a").write_bytes(b"new a")
        (src / "b").write_bytes(b"new b")
        (src / "later" / "f").write_bytes(b"f")
        builder = morv.DmgBuilder()
        builder.add_partition("disk image (Apple_HFS : 1)", hfs_volume_from_folder(src, tmp_path))
        builder.build(str(tmp_path / "s.dmg"))

        def run(dest):
            with morv.open(str(tmp_path / "s.dmg")) as pipeline, pipeline.filesystem(mode) as fs:
                return fs.extract_all(dest)
        return run
    return make


SOURCES = {"cpio": (cpio_source, "a"), "xar": (xar_source, "d/a"),
           "hfs-temp": (hfs_source("temp_file"), "a"), "hfs-memory": (hfs_source("in_memory"), "a")}


@pytest.mark.parametrize("name", SOURCES)
def test_a_failed_extraction_leaves_the_users_files_and_makes_no_later_folders(tmp_path, name):
    make, failing = SOURCES[name]
    extract = make(tmp_path)
    dest = tmp_path / "dest"
    (dest / failing / "sub").mkdir(parents=True)
    (dest / "b").write_bytes(b"the user's b")
    with pytest.raises(morv.IoError, match=f"{failing}: Is a directory"):
        extract(str(dest))
    # b comes after the failure: it is not replaced, and later/ is not left behind empty.
    assert (dest / "b").read_bytes() == b"the user's b"
    assert names_below(dest) == sorted([failing, f"{failing}/sub", "b"] + (["d"] if name == "xar" else []))
    # With the obstacle gone, the same extraction replaces b.
    (dest / failing / "sub").rmdir()
    (dest / failing).rmdir()
    extract(str(dest))
    assert (dest / "b").read_bytes() == b"new b"
    assert not [n for n in names_below(dest) if n.rsplit("/", 1)[-1].startswith(".")]


@pytest.mark.parametrize("name", ["cpio", "hfs-temp"])
def test_concurrent_extractions_into_one_folder_all_succeed(tmp_path, name):
    if name == "cpio":
        data = newc([(f"dir{i % 3}/f{i}", 0o100644, bytes([i]) * (i * 97)) for i in range(60)])
        extract = lambda dest: morv.Archive.from_cpio(data).extract_all(dest)  # noqa: E731
        expected = {f"dir{i % 3}/f{i}": bytes([i]) * (i * 97) for i in range(60)}
    else:
        need_tool("xorriso")
        src = tmp_path / "src"
        expected = {}
        for i in range(60):
            (src / f"dir{i % 3}").mkdir(parents=True, exist_ok=True)
            (src / f"dir{i % 3}" / f"f{i}").write_bytes(bytes([i]) * (i * 97))
            expected[f"dir{i % 3}/f{i}"] = bytes([i]) * (i * 97)
        builder = morv.DmgBuilder()
        builder.add_partition("disk image (Apple_HFS : 1)", hfs_volume_from_folder(src, tmp_path))
        builder.build(str(tmp_path / "s.dmg"))

        def extract(dest):
            with morv.open(str(tmp_path / "s.dmg")) as pipeline, pipeline.filesystem() as fs:
                return fs.extract_all(dest)
    dest = str(tmp_path / "dest")
    failures = []

    def worker():
        for _ in range(5):
            try:
                extract(dest)
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                failures.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    got = {n: (pathlib.Path(dest) / n).read_bytes() for n in names_below(dest) if (pathlib.Path(dest) / n).is_file()}
    assert got == expected


def test_newc_hard_links_are_one_file_on_disk(tmp_path):
    # 200 names of one 8 MiB file; newc stores the data with the last name only.
    big = bytes(range(256)) * (32 << 10)
    names = [f"link{i:03}" for i in range(200)]
    entries = [newc_entry(n, 0o100644, b"", ino=7, nlink=200) for n in names[:-1]]
    entries.append(newc_entry(names[-1], 0o100644, big, ino=7, nlink=200))
    stream = pbzx(b"".join(entries) + newc_entry("TRAILER!!!", 0, ino=0))
    (tmp_path / "p.pbzx").write_bytes(stream)
    assert len(stream) < 64 << 10
    with morv.Archive.open(str(tmp_path / "p.pbzx")) as archive:
        stats = archive.extract_all(str(tmp_path / "out"))
    paths = [tmp_path / "out" / n for n in names]
    assert (stats.files, stats.bytes) == (200, len(big))
    assert os.stat(paths[0]).st_nlink == 200
    assert all(os.path.samefile(p, paths[-1]) for p in paths)
    assert paths[0].read_bytes() == big
    assert allocated(paths) < 2 * len(big)


def test_xar_hard_links_are_one_file_on_disk(tmp_path):
    big = zlib.compress(bytes(range(256)) * (16 << 10), 9)  # 4 MiB
    links = "".join(typed(f"l{i}", "hardlink", 10 + i, 1) for i in range(100))
    original = (f"<file id='1'><name>orig</name><type link='original'>hardlink</type><data><offset>0</offset>"
                f"<length>{len(big)}</length><size>{4 << 20}</size><encoding style='application/zlib'/></data></file>")
    path = write_xar(tmp_path / "l.xar", toc(original + links), big)
    with morv.XarArchive.open(str(path)) as xar:
        stats = xar.extract_all(str(tmp_path / "out"))
    paths = [tmp_path / "out" / "orig"] + [tmp_path / "out" / f"l{i}" for i in range(100)]
    assert (stats.files, stats.bytes) == (101, 4 << 20)
    assert os.stat(paths[0]).st_nlink == 101
    assert allocated(paths) < 8 << 20


def shared_range_xar(tmp_path, count, size):
    stored = zlib.compress(bytes(size), 9)
    files = "".join(entry(f"f{i:03}", 0, len(stored), size, "application/zlib").replace("id='1'", f"id='{i + 1}'")
                    for i in range(count))
    return write_xar(tmp_path / "shared.xar", toc(files), stored)


def test_entries_sharing_one_heap_range_are_bounded(tmp_path):
    # 100 entries naming one stored range of 4 MiB: 400 MiB for a few KiB of input.
    path = shared_range_xar(tmp_path, 100, 4 << 20)
    with morv.XarArchive.open(str(path)) as xar:
        with pytest.raises(morv.IoError, match=r"f0\d\d: the extraction would write more than 268435456 bytes "
                                               r"again from data it already wrote$"):
            xar.extract_all(str(tmp_path / "out"))


def test_a_few_entries_sharing_one_heap_range_extract(tmp_path):
    # What xar --coalesce-heap makes of duplicate files; zeros become holes.
    path = shared_range_xar(tmp_path, 3, 64 << 20)
    with morv.XarArchive.open(str(path)) as xar:
        stats = xar.extract_all(str(tmp_path / "out"))
    paths = [tmp_path / "out" / f"f{i:03}" for i in range(3)]
    assert (stats.files, stats.bytes) == (3, 3 * (64 << 20))
    assert all(os.path.getsize(p) == 64 << 20 for p in paths)
    assert allocated(paths) < 1 << 20
