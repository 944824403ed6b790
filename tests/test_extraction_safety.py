"""What an extraction does to the destination besides writing its entries: a failure leaves the user's
files and the directories it did not need alone, extractions into one folder do not disturb each other,
hard links stay links, and data stored once is not multiplied on disk."""

import gzip
import os
import pathlib
import subprocess
import threading
import unicodedata
import zlib

import pytest

import morv
from builders import dmg
from builders.apfs import ApfsBuilder
from builders.hfs import hfs_volume_from_folder
from builders.payload import newc, newc_entry, pbzx
from conftest import missing_tool, need_tool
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
    # 100 entries naming one stored range of 4 MiB: 400 MiB for a few KiB of input. The first is the
    # original; 64 copies fill the 256 MiB, so the 65th copy (f065) is refused, however the pool ran.
    path = shared_range_xar(tmp_path, 100, 4 << 20)
    with morv.XarArchive.open(str(path)) as xar:
        with pytest.raises(morv.IoError, match=r"f065: the extraction would write more than 268435456 bytes "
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


MODES = ["temp_file", "in_memory"]


def regular_files(root):
    """Relative path (composed: HFS+ stores names decomposed) -> (st_ino, st_nlink, bytes)."""
    out = {}
    for p in pathlib.Path(root).rglob("*"):
        if p.is_file() and not p.is_symlink():
            st = p.stat()
            out[unicodedata.normalize("NFC", str(p.relative_to(root)))] = (st.st_ino, st.st_nlink, p.read_bytes())
    return out


def hfs_files_by_libfshfs(volume_path):
    """Regular files outside the private folders as libfshfs reads them: path -> (identifier, links, bytes)."""
    pyfshfs = pytest.importorskip("pyfshfs", reason=missing_tool("libfshfs-python"))
    volume = pyfshfs.volume()
    volume.open(str(volume_path))
    out = {}

    def visit(entry, prefix):
        for sub in entry.sub_file_entries:
            path = f"{prefix}/{sub.name}" if prefix else sub.name
            kind = sub.file_mode & 0o170000
            if kind == 0o040000 and "HFS+ Private" not in path:
                visit(sub, path)
            elif kind == 0o100000:
                out[unicodedata.normalize("NFC", path)] = (sub.identifier, sub.number_of_links, sub.read())
    visit(volume.get_root_directory(), "")
    volume.close()
    return out


@pytest.mark.parametrize("mode", MODES)
def test_hfs_hard_links_of_a_macos_image_are_links_as_libfshfs_reads_them(fixtures, tmp_path, mode):
    image = fixtures / "dmg" / "hfsplus_zlib.dmg"
    need_tool("7zz")
    with (tmp_path / "4.hfs").open("wb") as out:
        subprocess.run(["7zz", "e", "-tdmg", "-so", str(image), "4.hfs"], stdout=out, stderr=subprocess.DEVNULL, check=True)
    expected = hfs_files_by_libfshfs(tmp_path / "4.hfs")
    with morv.open(str(image)) as d, d.filesystem(mode) as fs:
        stats = fs.extract_all(str(tmp_path / "out"))
    got = regular_files(tmp_path / "out")
    assert {p: data for p, (_, _, data) in got.items()} == {p: data for p, (_, _, data) in expected.items()}
    groups = {}
    for path, (identifier, links, _) in expected.items():
        groups.setdefault(identifier, []).append(path)
        assert got[path][1] == links, path
    assert sorted(len(g) for g in groups.values())[-1] == 2  # file_hardlink1 and testdir1/testfile1
    for names in groups.values():
        assert len({got[n][0] for n in names}) == 1, names
    assert len({ino for ino, _, _ in got.values()}) == len(groups)
    assert (stats.files, stats.bytes) == (len(expected), sum(len(expected[g[0]][2]) for g in groups.values()))


@pytest.mark.parametrize("mode", MODES)
def test_hfs_hard_links_of_a_linux_volume_are_one_file_holding_what_7zip_finds(fixtures, tmp_path, mode):
    # libfshfs does not follow this driver's link records; 7-Zip extracts both names empty and the
    # iNode file in its private folder, which holds their data.
    need_tool("7zz")
    volume = gzip.decompress((fixtures / "hfsplus" / "guest-hfsplus.img.gz").read_bytes())
    (tmp_path / "v.img").write_bytes(volume)
    subprocess.run(["7zz", "x", f"-o{tmp_path / 'ref'}", str(tmp_path / "v.img")], stdout=subprocess.DEVNULL, check=True)
    (ref_root,) = (tmp_path / "ref").iterdir()
    reference = {p: data for p, (_, _, data) in regular_files(ref_root).items()}
    (inode,) = [p for p in reference if p.startswith("[HFS+ Private Data]/")]
    builder = morv.DmgBuilder()
    builder.add_partition("disk image (Apple_HFS : 1)", volume)
    builder.build(str(tmp_path / "v.dmg"))
    with morv.open(str(tmp_path / "v.dmg")) as d, d.filesystem(mode) as fs:
        stats = fs.extract_all(str(tmp_path / "out"))
    got = regular_files(tmp_path / "out")
    pair = ["hardlink.txt", "hello.txt"]
    # 7-Zip writes "/" in a name as "_", and the two names of the pair as empty files.
    assert {p.replace(":", "_"): data for p, (_, _, data) in got.items() if p not in pair} == {
        p: data for p, data in reference.items() if p not in pair and p != inode}
    assert got["hello.txt"][0] == got["hardlink.txt"][0] and got["hello.txt"][1] == 2
    assert got["hello.txt"][2] == reference[inode]
    assert all(nlink == 1 for p, (_, nlink, _) in got.items() if p not in pair)
    assert (stats.files, stats.bytes) == (len(got), sum(len(data) for p, (_, _, data) in got.items() if p != "hello.txt"))


def apfs_image(tmp_path, builder):
    path = tmp_path / "apfs.dmg"
    path.write_bytes(dmg.build_dmg([dmg.partition_from_data("disk image (Apple_APFS : 4)", builder.build())]))
    return str(path)


@pytest.mark.parametrize("mode", MODES)
def test_apfs_hard_links_are_links_and_clones_are_files_of_their_own(tmp_path, mode):
    data, cloned = bytes(range(256)) * 200, bytes(range(255, -1, -1)) * 200
    b = ApfsBuilder()
    b.directory("/d")
    b.directory("/e")
    b.file("/d/a", data)
    b.hard_link("/d/b", "/d/a")
    b.hard_link("/e/c", "/d/a")
    shared = [(0, len(cloned), b.write_data(cloned))]
    b.file_with_extents("/d/clone", len(cloned), shared)
    b.file_with_extents("/e/clone", len(cloned), shared)
    path = apfs_image(tmp_path, b)
    with morv.open(path) as d, d.filesystem(mode) as fs:
        assert fs.stat("/e/c").nlink == 3
        whole = fs.extract_all(str(tmp_path / "all"))
        part = fs.extract_path("/e", str(tmp_path / "part"))
    got = regular_files(tmp_path / "all")
    assert {p: v[2] for p, v in got.items()} == {"d/a": data, "d/b": data, "e/c": data,
                                                 "d/clone": cloned, "e/clone": cloned}
    assert got["d/a"][:2] == got["d/b"][:2] == got["e/c"][:2] == (got["d/a"][0], 3)
    assert got["d/clone"][0] != got["e/clone"][0] and got["d/clone"][1] == got["e/clone"][1] == 1
    assert (whole.files, whole.bytes) == (5, len(data) + 2 * len(cloned))
    assert allocated(tmp_path / "all" / p for p in got) < 2 * (len(data) + 2 * len(cloned))
    # Links stay within what is extracted.
    assert {p: v[1:] for p, v in regular_files(tmp_path / "part").items()} == {"c": (1, data), "clone": (1, cloned)}
    assert (part.files, part.bytes) == (2, len(data) + len(cloned))


def clones(count, data):
    """`count` files whose one extent is the same stored copy of `data`."""
    b = ApfsBuilder()
    extent = [(0, len(data), b.write_data(data))]
    for i in range(count):
        b.file_with_extents(f"/f{i:02}", len(data), extent)
    return b


@pytest.mark.parametrize("mode", MODES)
def test_many_clones_of_one_extent_are_bounded(tmp_path, mode):
    # 40 clones of 8 MiB: 320 MiB from an image of 8 MiB (stored zeros: they read as data, and the
    # extracted files stay holes).
    path = apfs_image(tmp_path, clones(40, bytes(8 << 20)))
    with morv.open(path) as d, d.filesystem(mode) as fs:
        with pytest.raises(morv.IoError, match=r"^I/O error: f\d\d: the extraction would write more than 268435456 bytes "
                                               r"again from data it already wrote$"):
            fs.extract_all(str(tmp_path / "out"))


@pytest.mark.parametrize("tail", [0, 64 << 20], ids=["partition", "zero-fill-tail"])
def test_the_bound_is_the_image_files_size_not_its_decoded_partitions(tmp_path, tail):
    # A zero-fill run costs a few bytes of the image and makes the partition as large as it likes; the
    # bound comes from the image file, so 40 clones of 8 MiB are refused with or without such a tail.
    part = dmg.partition_from_data("disk image (Apple_APFS : 4)", clones(40, bytes(8 << 20)).build())
    if tail:
        end = part.runs.pop()
        part.runs += [dmg.Run(dmg.ZERO_FILL, end.sector_number, tail // dmg.SECTOR),
                      dmg.Run(dmg.TERMINATOR, end.sector_number + tail // dmg.SECTOR, 0)]
        part.checksum = dmg.crc32_zeros(part.checksum, tail)
    path = tmp_path / "clones.dmg"
    path.write_bytes(dmg.build_dmg([part]))
    assert path.stat().st_size < 1 << 20
    with morv.open(str(path)) as d, d.filesystem("in_memory") as fs:
        with pytest.raises(morv.IoError, match=r"^I/O error: f\d\d: the extraction would write more than 268435456 bytes "
                                               r"again from data it already wrote$"):
            fs.extract_all(str(tmp_path / "out"))


def hfs_names_that_list_alike(tmp_path: pathlib.Path) -> str:
    # HFS+ shows a stored "/" as ":" (the Mac OS path separator was ":"), so a stored ":" beside it lists
    # as the same name: xorriso stores "a:b" as "a/b", and "a;b" is then rewritten to a stored "a:b".
    need_tool("xorriso")
    src = tmp_path / "src"
    src.mkdir()
    (src / "a:b").write_bytes(b"first")
    (src / "a;b").write_bytes(b"second")
    volume = hfs_volume_from_folder(src, tmp_path)
    volume = volume.replace("a;b".encode("utf-16-be"), "a:b".encode("utf-16-be"))
    builder = morv.DmgBuilder()
    builder.add_partition("disk image (Apple_HFS : 1)", volume)
    builder.build(str(tmp_path / "alike.dmg"))
    return str(tmp_path / "alike.dmg")


def apfs_name_twice(tmp_path: pathlib.Path) -> str:
    b = ApfsBuilder(allow_same_names=True)
    b.file("/a", b"first")
    b.file("/a", b"second")
    return apfs_image(tmp_path, b)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("image, error", [
    # Two names that list alike: an archive's later entry would replace the earlier one, a volume cannot
    # hold both, and the extraction stops at the second.
    (hfs_names_that_list_alike, r"^HFS\+ error: corrupted data: /a:b: extracts to a:b, as an earlier entry does$"),
    # A damaged directory holding one name twice is refused by the listing itself.
    (apfs_name_twice, r'^APFS error: corrupted data: directory 2 holds two entries named "a"$'),
], ids=["hfs-names-alike", "apfs-name-twice"])
def test_two_entries_of_a_volume_at_one_path_are_refused(tmp_path, mode, image, error):
    with morv.open(image(tmp_path)) as d, d.filesystem(mode) as fs:
        with pytest.raises(morv.InvalidFormatError, match=error):
            fs.extract_all(str(tmp_path / "out"))


@pytest.mark.parametrize("mode", MODES)
def test_two_clones_of_one_extent_extract(tmp_path, mode):
    data = bytes(range(256)) * (32 << 10)  # 8 MiB
    path = apfs_image(tmp_path, clones(2, data))
    with morv.open(path) as d, d.filesystem(mode) as fs:
        stats = fs.extract_all(str(tmp_path / "out"))
    assert (stats.files, stats.bytes) == (2, 2 * len(data))
    assert all((tmp_path / "out" / f"f{i:02}").read_bytes() == data for i in range(2))
