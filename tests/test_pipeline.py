"""The main road: open(path) / DmgPipeline, the filesystem inside, extraction, packages and payloads.

The images are made here: a folder becomes an HFS+ volume (xorriso), the volume becomes a disk image
(DmgBuilder), and the packages inside are XAR archives written by bsdtar around a PBZX payload written by
PbzxWriter over a CpioBuilder archive. The folder is the oracle for every answer."""

import os
import pathlib
import subprocess
import threading
import unicodedata

import pytest

import morv
from builders import dmg
from builders.hfs import hfs_volume_from_folder
from conftest import need_tool

PAYLOAD_FILES = {"usr/bin/tool": b"#!/bin/sh\necho hi\n" * 50, "usr/share/doc/readme": b"read me\n"}


def make_payload(path: pathlib.Path):
    b = morv.CpioBuilder()
    b.add_directory("usr", mode=0o755)
    for rel, data in PAYLOAD_FILES.items():
        b.add_file(rel, data, mode=0o644)
    w = morv.PbzxWriter(str(path), chunk_size=256)
    w.write_cpio(b.finish())
    w.finish()


def make_flat_pkg(path: pathlib.Path, work: pathlib.Path):
    need_tool("bsdtar")
    tree = work / f"{path.name}.tree"
    tree.mkdir()
    (tree / "PackageInfo").write_text('<pkg-info identifier="org.example.tool"/>')
    make_payload(tree / "Payload")
    subprocess.run(["bsdtar", "--format", "xar", "-C", str(tree), "-cf", str(path), "PackageInfo", "Payload"],
                   check=True, capture_output=True)


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    need_tool("xorriso")
    work = tmp_path_factory.mktemp("pipeline")
    src = work / "src"
    (src / "a").mkdir(parents=True)
    (src / "Packages").mkdir()
    (src / "c.pkg").mkdir()  # a bundle-style directory named like a package
    (src / "a" / "b").write_bytes(b"bee" * 1000)
    (src / "c").write_bytes(os.urandom(70000))
    (src / "Sys").write_bytes(b"not a folder")
    os.symlink("c", src / "link")
    make_flat_pkg(src / "a.pkg", work)
    make_flat_pkg(src / "Packages" / "b.pkg", work)
    volume = hfs_volume_from_folder(src, work)
    builder = morv.DmgBuilder()
    builder.add_partition("Protective Master Boot Record (MBR : 0)", bytes(512))
    builder.add_partition("disk image (Apple_HFS : 1)", volume)
    path = work / "image.dmg"
    builder.build(str(path))
    return {"path": str(path), "src": src}


@pytest.fixture(params=["temp_file", "in_memory"])
def fs(image, request):
    with morv.open(image["path"]) as d:
        with d.filesystem(request.param) as handle:
            yield handle


def test_both_modes_give_the_same_answers(image):
    answers = []
    with morv.DmgPipeline(image["path"]) as d:
        for mode in ("temp_file", "in_memory"):
            with d.filesystem(mode) as fs:
                walk = [(w.path, w.kind, w.size) for w in fs.walk()]
                files = {p: fs.read_file(p) for p, k, _ in walk if k == "file"}
                stats = {p: (fs.stat(p).kind, fs.stat(p).size, fs.stat(p).mode) for p, _, _ in walk}
                info = fs.volume_info
                answers.append((walk, files, stats, (info.fs_type, info.block_size, info.file_count,
                                                      info.directory_count, info.is_hfsx, info.name)))
    assert answers[0] == answers[1]
    walk, files, _, info = answers[0]
    assert info[0] == "hfsplus" and info[4] is False and info[5] is None
    assert files["/a/b"] == (image["src"] / "a" / "b").read_bytes()
    assert files["/c"] == (image["src"] / "c").read_bytes()


def test_handle_surface(fs):
    assert fs.fs_type == "hfsplus"
    assert repr(fs) == "FilesystemHandle(HfsPlus, open)"
    assert {e.name for e in fs.list_directory("/")} >= {"a", "c", "c.pkg", "a.pkg", "Packages", "link", "Sys"}
    assert fs.exists("/") and fs.exists("/a/b") and not fs.exists("/a/missing")
    with pytest.raises(morv.FileNotFoundError, match=r"^HFS\+ error: file not found: "):
        fs.stat("/a/missing")
    with pytest.raises(morv.InvalidFormatError, match=r"^HFS\+ error: not a directory"):
        fs.exists("/c/inside")
    assert fs.stat("/c").nlink is None and fs.stat("/c").resource_fork_size is None
    with pytest.raises(TypeError, match="path"):
        fs.read_file(123)


def test_extract_all_counts_match_the_walk(fs, tmp_path):
    walk = fs.walk()
    stats = fs.extract_all(str(tmp_path / "out"))
    kinds = [w.kind for w in walk]
    assert (stats.files, stats.dirs, stats.symlinks_skipped) == (
        kinds.count("file"), kinds.count("directory"), kinds.count("symlink"))
    assert stats.bytes == sum(w.size for w in walk if w.kind == "file")
    assert (tmp_path / "out" / "a" / "b").read_bytes() == b"bee" * 1000
    assert not (tmp_path / "out" / "link").exists()
    again = fs.extract_all(str(tmp_path / "out"))  # overwriting an earlier extraction works
    assert again.files == stats.files


@pytest.mark.parametrize("base", ["a", "a/", "/a", "/a/"])
def test_extract_path_strips_the_base(fs, tmp_path, base):
    stats = fs.extract_path(base, str(tmp_path / "out"))
    assert (stats.files, stats.dirs, stats.symlinks_skipped, stats.bytes) == (1, 1, 0, 3000)
    assert sorted(os.listdir(tmp_path / "out")) == ["b"]


def test_extract_path_edge_cases(fs, tmp_path):
    # A file as base: that one file, under its own name.
    stats = fs.extract_path("/c", str(tmp_path / "file-base"))
    assert (stats.files, stats.dirs, stats.symlinks_skipped, stats.bytes) == (1, 0, 0, fs.stat("/c").size)
    assert os.listdir(tmp_path / "file-base") == ["c"]
    assert (tmp_path / "file-base" / "c").read_bytes() == fs.read_file("/c")
    for base in ["x", "", "Sy", "A"]:
        with pytest.raises(morv.FileNotFoundError, match=f"^no entries found under: {base}$"):
            fs.extract_path(base, str(tmp_path / "none"))
    assert not (tmp_path / "none").exists()


def test_packages(image, fs):
    # Case-insensitive catalog order: "a.pkg" sorts before "Packages"; the folder c.pkg is left out.
    assert morv.find_packages(image["path"]) == ["/a.pkg", "/Packages/b.pkg"]
    walk_order = [w.path for w in fs.walk() if w.path.endswith(".pkg") and w.kind == "file"]
    assert morv.find_packages(image["path"]) == walk_order
    readers = [fs.open_pkg("/a.pkg"), fs.open_pkg("/a.pkg", streaming=True)]
    assert readers[0].components == readers[1].components == [""]
    with pytest.raises(TypeError, match="streaming"):
        fs.open_pkg("/a.pkg", streaming=1)
    archive = morv.extract_pkg_payload(image["path"], "/a.pkg", "")
    assert {e.path.removeprefix("./"): archive.extract_file(e.path) for e in archive.list()
            if not e.is_dir} == PAYLOAD_FILES
    with pytest.raises(morv.FileNotFoundError, match=r"^XAR error: file not found: nope/Payload$"):
        morv.extract_pkg_payload(image["path"], "/a.pkg", "nope")


def test_pipeline_lifecycle_and_modes(image):
    d = morv.DmgPipeline(image["path"])
    assert repr(d) == "DmgPipeline(open)"
    assert [p.partition_type for p in d.partitions] == ["Other", "Hfs"]
    first, second = d.filesystem(), d.filesystem(mode="temp_file")
    with first:
        pass
    assert repr(first) == "FilesystemHandle(closed)" and second.exists("/a")
    for bad in ("IN_MEMORY", "memory\n"):
        with pytest.raises(ValueError, match="^invalid mode \"") as info:
            d.filesystem(bad)
    assert str(info.value) == "invalid mode \"memory\\n\": expected 'temp_file' or 'in_memory'"
    with pytest.raises(TypeError, match="mode"):
        d.filesystem(1)
    d.__exit__(None, None, None)
    with pytest.raises(ValueError):
        d.filesystem("other")
    with pytest.raises(RuntimeError, match="^DmgPipeline is closed$"):
        d.filesystem("in_memory")
    with pytest.raises(RuntimeError, match="^DmgPipeline is closed$"):
        d.partitions
    assert second.read_file("/a/b") == b"bee" * 1000  # the handle outlives its pipeline
    with pytest.raises(TypeError):
        morv.FilesystemHandle()
    with pytest.raises(TypeError):
        morv.DmgPipeline()
    with pytest.raises(morv.IoError):
        morv.open("/nonexistent.dmg")
    with pytest.raises(morv.IoError):
        morv.DmgPipeline("/nonexistent.dmg")


def test_no_filesystem_partition(tmp_path):
    path = tmp_path / "plain.dmg"
    path.write_bytes(dmg.build_dmg([dmg.partition_from_data("GPT Header (Primary GPT Header : 1)", b"x" * 512)]))
    with morv.open(str(path)) as d:
        with pytest.raises(morv.FileNotFoundError, match="^no filesystem partition found in DMG$"):
            d.filesystem()
    empty = tmp_path / "empty.dmg"
    empty.write_bytes(dmg.build_dmg([]))
    with pytest.raises(morv.FileNotFoundError):
        morv.find_packages(str(empty))


def test_temp_file_mode_needs_a_writable_tmpdir(image, tmp_path):
    code = (
        "import morv, os\n"
        f"d = morv.open({image['path']!r})\n"
        "try:\n    d.filesystem()\nexcept morv.IoError as e:\n    print('io', e)\n"
        "print(d.filesystem('in_memory').fs_type)\n"
    )
    env = dict(os.environ, TMPDIR=str(tmp_path / "missing"))
    out = subprocess.run([os.sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.splitlines()[0].startswith("io I/O error: ")
    assert out.stdout.splitlines()[1] == "hfsplus"


# Every call that decodes into a temporary file, in a child whose TMPDIR (argv[2]) cannot take one:
# missing, refusing any byte past a file-size limit (argv[3]), or a folder filled up first (argv[4]).
TEMP_FILE_CALLS = r"""
import os, resource, signal, sys
import morv
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
image, folder, limit, fill = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "fill"
if fill:
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
        try:
            while f.write(bytes(4096)):
                pass
        except OSError:
            pass
pipeline = morv.open(image)
in_memory = pipeline.filesystem("in_memory")
if limit:
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
for name, call in [("filesystem", lambda: pipeline.filesystem()),
                   ("find_packages", lambda: morv.find_packages(image)),
                   ("extract_pkg_payload", lambda: morv.extract_pkg_payload(image, "/a.pkg", "")),
                   ("open_pkg streaming", lambda: in_memory.open_pkg("/a.pkg", streaming=True))]:
    try:
        call()
    except morv.MorvError as e:
        print(f"{name}|{type(e).__name__}|{e}")
    else:
        print(f"{name}|no error")
"""


def mounted_tmpfs_command(folder: pathlib.Path) -> list[str]:
    """A command prefix that runs the rest with a 64 KiB tmpfs on `folder`, in a mount namespace of its own."""
    probe = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=64k tmpfs "$0"', str(folder)]
    try:
        if subprocess.run(probe, capture_output=True).returncode != 0:
            pytest.skip("cannot mount a tmpfs in a mount namespace here (needs root)")
    except FileNotFoundError:
        pytest.skip("unshare is not installed")
    return probe[:-2] + ['mount -t tmpfs -o size=64k tmpfs "$0" && exec "$@"', str(folder)]


@pytest.mark.parametrize("case", ["missing folder", "file-size limit", "full tmpfs"])
def test_a_temporary_file_that_cannot_be_made_or_filled_names_its_folder(image, tmp_path, case):
    folder = tmp_path / ("missing" if case == "missing folder" else "tmp")
    prefix, limit, fill = [], 0, "no"
    if case == "missing folder":
        text = f"cannot create a temporary file in {folder}: No such file or directory (os error 2)"
    else:
        folder.mkdir()
        if case == "file-size limit":
            limit, reason = 1024, "File too large (os error 27)"
        else:
            prefix, fill, reason = mounted_tmpfs_command(folder), "fill", "No space left on device (os error 28)"
        text = f"cannot write a temporary file in {folder}: {reason}"
    # The package is larger than the limit, so its streamed copy meets it too.
    assert (image["src"] / "a.pkg").stat().st_size > 1024
    run = subprocess.run([*prefix, os.sys.executable, "-c", TEMP_FILE_CALLS, image["path"], str(folder), str(limit),
                          fill], capture_output=True, text=True, timeout=120, env=dict(os.environ, TMPDIR=str(folder)))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"{call}|IoError|I/O error: {text}" for call in
                                       ("filesystem", "find_packages", "extract_pkg_payload", "open_pkg streaming")]


def test_walk_releases_the_lock_and_holds_the_handle(image):
    with morv.open(image["path"]) as d, d.filesystem() as fs:
        errors = []
        stop = threading.Event()

        def hammer():
            while not stop.is_set():
                try:
                    fs.stat("/c")
                except RuntimeError as e:
                    errors.append(str(e))
                    return

        t = threading.Thread(target=hammer)
        t.start()
        for _ in range(200):
            fs.walk()
            if errors:
                break
        stop.set()
        t.join()
        # Either the other thread never met a running walk, or it was refused at once.
        assert errors in ([], ["Already borrowed"])


def bodyfile(path):
    """fsapfsinfo's bodyfile: path -> (md5, size, mode text); the volume folder prefix is dropped."""
    entries = {}
    for line in path.read_text().splitlines():
        md5, name, _inode, mode, _uid, _gid, size, *_ = line.split("|")
        name = name.split(" -> ")[0]
        rel = "/" + name.split("}/", 1)[1] if "}/" in name else "/"
        entries[rel.rstrip("/") or "/"] = (md5, int(size), mode)
    return entries


@pytest.mark.parametrize("mode", ["temp_file", "in_memory"])
def test_apfs_partition_matches_fsapfsinfo(fixtures, tmp_path, mode):
    import hashlib

    raw = fixtures / "apfs" / "dfvfs-apfs.raw"
    builder = morv.DmgBuilder()
    builder.add_partition("GPT Header (Primary GPT Header : 0)", bytes(512))
    builder.add_partition("disk image (Apple_APFS : 1)", raw.read_bytes())
    path = tmp_path / "apfs.dmg"
    builder.build(str(path))
    expected = bodyfile(fixtures / "apfs" / "dfvfs-apfs.raw.body")
    with morv.open(str(path)) as d, d.filesystem(mode) as fs:
        assert fs.fs_type == "apfs" and repr(fs) == "FilesystemHandle(Apfs, open)"
        info = fs.volume_info
        assert info.name and info.symlink_count == 1 and info.is_hfsx is None and info.total_blocks is None
        walk = fs.walk()
        assert {w.path for w in walk} == set(expected) - {"/"}
        for w in walk:
            md5, size, mode_text = expected[w.path]
            kind = {"d": "directory", "l": "symlink", "-": "file"}[mode_text[0]]
            assert w.kind == kind, w.path
            assert fs.stat(w.path).kind == kind
            if kind == "file":
                assert hashlib.md5(fs.read_file(w.path)).hexdigest() == md5, w.path
                assert w.size == size
        stats = fs.extract_all(str(tmp_path / "out"))
        assert stats.symlinks_skipped == 1
        assert (tmp_path / "out" / "passwords.txt").read_bytes() == fs.read_file("/passwords.txt")


@pytest.mark.parametrize("streaming", [False, True])
def test_pkg_reader_from_the_filesystem(fs, streaming):
    with fs.open_pkg("/Packages/b.pkg", streaming=streaming) as pkg:
        assert repr(pkg).startswith("PkgReader(")
        assert pkg.is_product_package is False
        assert pkg.components == [""]
        assert pkg.distribution() is None
        assert pkg.package_info("") == '<pkg-info identifier="org.example.tool"/>'
        assert sorted(pkg.list_files()) == ["PackageInfo", "Payload"]
        raw = pkg.payload_bytes("")
        assert raw[:4] == b"pbzx"
        assert pkg.payload("").list()[0].path == "usr"
        with pytest.raises(morv.FileNotFoundError, match=r"^XAR error: file not found: x/Payload$"):
            pkg.payload("x")
    with pytest.raises(RuntimeError, match="^PkgReader is closed$"):
        pkg.components


def test_a_payload_whose_declared_size_is_not_its_stored_length_is_refused_on_every_road(tmp_path):
    # A stored Payload entry declaring one byte more than it stores: every road applies the XAR size rule.
    need_tool("xorriso")
    from test_xar import write_xar
    payload = tmp_path / "payload.pbzx"
    make_payload(payload)
    data = payload.read_bytes()
    files = (f"<file id='1'><name>Payload</name><type>file</type><data><offset>0</offset><length>{len(data)}</length>"
             f"<size>{len(data) + 1}</size><encoding style='application/octet-stream'/></data></file>")
    src = tmp_path / "src"
    src.mkdir()
    write_xar(src / "bad.pkg", f"<?xml version='1.0'?><xar><toc>{files}</toc></xar>", data)
    path = tmp_path / "bad.dmg"
    builder = morv.DmgBuilder()
    builder.add_partition("disk image (Apple_HFS : 1)", hfs_volume_from_folder(src, tmp_path))
    builder.build(str(path))
    message = rf"^XAR error: decompression failed: stores {len(data)} bytes, not its declared size of {len(data) + 1}: Payload$"
    with morv.open(str(path)) as d, d.filesystem() as handle:
        for streaming in (False, True):
            with handle.open_pkg("/bad.pkg", streaming=streaming) as pkg:
                with pytest.raises(morv.DecompressionError, match=message):
                    pkg.payload_bytes("")
                with pytest.raises(morv.DecompressionError, match=message):
                    pkg.payload("")
    with pytest.raises(morv.DecompressionError, match=message):
        morv.extract_pkg_payload(str(path), "/bad.pkg", "")


def built(tmp_path: pathlib.Path, parts: list[tuple[str, bytes]], name: str) -> str:
    """An image of (partition name, data) pairs, written by DmgBuilder."""
    builder = morv.DmgBuilder()
    for part_name, data in parts:
        builder.add_partition(part_name, data)
    path = tmp_path / name
    builder.build(str(path))
    return str(path)


def test_partition_choice(image, fixtures, tmp_path):
    volume = bytes(0)
    with morv.DmgArchive.open(image["path"]) as archive:
        volume = archive.extract_partition_by_name("disk image (Apple_HFS : 1)")
    apfs = (fixtures / "apfs" / "dfvfs-apfs.raw").read_bytes()

    def build(name, parts):
        return built(tmp_path, parts, name)

    # HFS+ wins over a larger APFS partition, which is then never looked at (here it is not even APFS).
    hfs_first = build("hfs.dmg", [("big (Apple_APFS : 1)", bytes(len(volume) * 4)), ("disk image (Apple_HFS : 2)", volume)])
    with morv.open(hfs_first) as d, d.filesystem() as fs:
        assert fs.fs_type == "hfsplus"
    # Of two APFS partitions of equal size, the later one; of different sizes, the larger.
    equal = build("equal.dmg", [("a (Apple_APFS : 1)", bytes(len(apfs))), ("b (Apple_APFS : 2)", apfs)])
    larger = build("larger.dmg", [("a (Apple_APFS : 1)", apfs), ("b (Apple_APFS : 2)", apfs[: len(apfs) // 2])])
    for path in (equal, larger):
        with morv.open(path) as d, d.filesystem("in_memory") as fs:
            assert fs.fs_type == "apfs" and fs.exists("/passwords.txt")


def test_symlinks_and_resource_forks_in_stat(fixtures, tmp_path):
    b = morv.DmgBuilder()
    b.add_partition("disk image (Apple_HFS : 1)", (fixtures / "hfsplus" / "dfvfs-hfsplus.raw").read_bytes())
    hfs = tmp_path / "hfs.dmg"
    b.build(str(hfs))
    b = morv.DmgBuilder()
    b.add_partition("disk image (Apple_APFS : 1)", (fixtures / "apfs" / "dfvfs-apfs.raw").read_bytes())
    apfs = tmp_path / "apfs.dmg"
    b.build(str(apfs))
    with morv.open(str(hfs)) as d, d.filesystem() as fs:
        assert fs.stat("/a_link").kind == "file"  # an HFS+ symlink is a file record
        assert {e.name: e.kind for e in fs.list_directory("/")}["a_link"] == "symlink"
        assert fs.stat("/a_directory/a_resourcefork").resource_fork_size == 17
        assert fs.stat("/a_directory/a_file").resource_fork_size is None
        assert fs.stat("/a_directory/a_file").data_fork_extents == 1
    with morv.open(str(apfs)) as d, d.filesystem() as fs:
        assert fs.stat("/a_link").kind == "symlink"
        assert {e.name: e.kind for e in fs.list_directory("/")}["a_link"] == "symlink"
        assert fs.stat("/a_directory").nlink == 3  # a directory's children
        assert fs.stat("/a_directory/a_file").data_fork_extents is None


MACOS_WALK = {
    "/.HFS+ Private Directory Data\r", "/case_folding_µ", "/directory_symboliclink1", "/emptyfile",
    "/file_hardlink1", "/file_symboliclink1", "/file_symboliclink2", "/forward:slash", "/nfc_téstfilè",
    "/nfd_téstfilè", "/nfd_¾", "/nfkd_3⁄4", "/testdir1", "/testdir1/large_xattr", "/testdir1/resourcefork1",
    "/testdir1/testfile1", "/testdir1/xattr1", "/testdir1/xattr2", "/\0\0\0\0HFS+ Private Data",
}


@pytest.mark.parametrize("codec", ["zlib", "bzip2", "lzfse", "lzma"])
@pytest.mark.parametrize("mode", ["temp_file", "in_memory"])
def test_macos_images_through_the_pipeline(fixtures, tmp_path, codec, mode):
    path = str(fixtures / "dmg" / f"hfsplus_{codec}.dmg")
    with morv.open(path) as d, d.filesystem(mode) as fs:
        walk = {w.path: w for w in fs.walk()}
        # 7-Zip's listing of the same volume, with our names for "/" in a name and the metadata folder
        # (HFS+ stores names decomposed, so compare them composed).
        composed = {unicodedata.normalize("NFC", p) for p in walk}
        assert composed - {"/\0\0\0\0HFS+ Private Data/iNode21"} == {unicodedata.normalize("NFC", p) for p in MACOS_WALK}
        assert fs.read_file("/file_hardlink1") == fs.read_file("/\0\0\0\0HFS+ Private Data/iNode21")
        assert fs.stat("/file_hardlink1").size == 9
        stats = fs.extract_all(str(tmp_path / "out"))
        assert (tmp_path / "out" / "file_hardlink1").read_bytes() == fs.read_file("/file_hardlink1")
        assert stats.symlinks_skipped == 3


def test_macos_adc_image_is_refused_when_its_partition_is_decoded(fixtures):
    with morv.open(str(fixtures / "dmg" / "hfsplus_adc.dmg")) as d:
        for mode in ("temp_file", "in_memory"):
            with pytest.raises(morv.UnsupportedError, match=r"^DMG error: unsupported: ADC compression$"):
                d.filesystem(mode)
        assert repr(d) == "DmgPipeline(open)"
