"""HfsVolume over raw HFS+/HFSX images: the macOS, Linux-driver and xorriso volumes of the test fixtures,
and volumes that xorriso writes during the test from a folder made here (the folder is the oracle)."""

import gzip
import os
import random
import struct
import subprocess

import pytest

import morv
from builders.hfs import cut_apple_hfs, hfs_volume_from_folder
from conftest import need_tool

PRIVATE = "\0\0\0\0HFS+ Private Data"


def hfs(fixtures, name, tmp_path):
    """Path of a fixture image, gunzipped into tmp_path when it is stored compressed."""
    path = fixtures / "hfsplus" / name
    if path.suffix != ".gz":
        return str(path)
    out = tmp_path / path.stem
    out.write_bytes(gzip.decompress(path.read_bytes()))
    return str(out)


def seven_zip_entries(text):
    """(path below the volume folder, is folder, size) of each entry of a stored `7zz l -slt` listing."""
    out = set()
    for block in text.split("Path = ")[1:]:
        lines = block.splitlines()
        fields = dict(line.split(" = ", 1) for line in lines[1:] if " = " in line)
        if "Folder" not in fields or "/" not in lines[0]:
            continue
        out.add((lines[0].split("/", 1)[1], fields["Folder"] == "+", int(fields["Size"] or 0)))
    return out


def test_basic_volume_matches_7zip_listing_and_known_contents(fixtures):
    listing = (fixtures / "hfsplus" / "basic.7z-slt.txt").read_text()
    with morv.HfsVolume.open(str(fixtures / "hfsplus" / "basic.hfs")) as vol:
        walk = vol.walk()
        # 7-Zip shows a stored "/" (ours ":") as "_".
        ours = {(w.path[1:].replace(":", "_"), w.kind == "directory", w.size) for w in walk}
        assert ours == seven_zip_entries(listing)
        assert [w.path for w in walk][:4] == ["/a", "/a:b", "/B", "/dirA"]
        assert all(w.name == w.path.rsplit("/", 1)[1] for w in walk)
        # dirA/big.bin holds Python's random.Random(1) bytes.
        r = random.Random(1)
        assert vol.read_file("/dirA/big.bin") == bytes(r.getrandbits(8) for _ in range(70000))
        assert vol.read_file("/DIRA/SUB/INNER.TXT") == b"inner\n"
        assert vol.read_file("/link") == b"hello.txt"
        assert vol.read_file("/empty.txt") == b""

        entries = {e.name: e for e in vol.list_directory("/")}
        assert entries["link"].kind == "symlink"
        assert entries["dirA"].kind == "directory" and entries["dirA"].size == 0
        assert [e.name for e in vol.list_directory("/dirA/")] == ["big.bin", "sub"]
        # A file or a symbolic link is no folder to list, as on APFS.
        for path in ("/hello.txt", "link", "/dirA/sub/inner.txt/"):
            with pytest.raises(morv.InvalidFormatError, match=f"^HFS\\+ error: not a directory: {path}$"):
                vol.list_directory(path)

        link = vol.stat("/link")
        assert (link.kind, link.size, link.mode & 0o170000) == ("file", 9, 0o120000)
        root = vol.stat("/")
        assert (root.fs_type, root.kind, root.id, root.size) == ("hfsplus", "directory", 2, 0)
        assert (root.data_fork_extents, root.resource_fork_size, root.nlink) == (0, None, None)
        assert repr(root) == f"FileStat(kind=\"directory\", size=0, mode={oct(root.mode)})"
        hello = vol.stat("/hello.txt")
        assert hello.data_fork_extents == 1 and hello.resource_fork_size is None
        assert repr(hello).endswith(f"mode={oct(hello.mode)})")

        assert vol.exists("/") and vol.exists("/a:b") and not vol.exists("/nope")


def test_errors_map_to_the_module_exceptions(fixtures):
    with morv.HfsVolume.open(str(fixtures / "hfsplus" / "basic.hfs")) as vol:
        with pytest.raises(morv.FileNotFoundError, match=r"^HFS\+ error: file not found: dirA/nope$"):
            vol.read_file("/dirA/nope/x")
        with pytest.raises(morv.InvalidFormatError, match=r"^HFS\+ error: not a directory: /dirA/$"):
            vol.read_file("/dirA/")
        with pytest.raises(morv.InvalidFormatError, match=r"^HFS\+ error: not a directory: hello.txt$"):
            vol.exists("/hello.txt/x")
        with pytest.raises(TypeError, match="path"):
            vol.stat(5)
        # A failed call leaves the volume usable.
        assert vol.read_file("/hello.txt") == b"hello world\n"


def test_open_failures(fixtures, tmp_path):
    with pytest.raises(morv.IoError, match=r"^I/O error: No such file or directory \(os error 2\)$"):
        morv.HfsVolume.open(str(tmp_path / "missing.img"))
    with pytest.raises(morv.InvalidFormatError,
                       match=r"^HFS\+ error: invalid HFS\+ signature: 0x4244 \(expected 0x482B or 0x4858\)$"):
        morv.HfsVolume.open(hfs(fixtures, "classic-hfs.img.gz", tmp_path))
    apfs = fixtures / "apfs" / "dfvfs-apfs.raw"
    (sig,) = struct.unpack(">H", apfs.read_bytes()[1024:1026])
    with pytest.raises(morv.InvalidFormatError, match=f"signature: 0x{sig:04X} "):
        morv.HfsVolume.open(str(apfs))
    with pytest.raises(TypeError):
        morv.HfsVolume()


def test_closed_volume_and_argument_order(fixtures):
    vol = morv.HfsVolume.open(str(fixtures / "hfsplus" / "basic.hfs"))
    assert repr(vol) == "HfsVolume(open)"
    with vol as same:
        assert same is vol
    assert repr(vol) == "HfsVolume(closed)"
    with pytest.raises(RuntimeError, match="^HfsVolume is closed$"):
        vol.walk()
    with pytest.raises(RuntimeError, match="^HfsVolume is closed$"):
        vol.exists("/")
    # Arguments are converted before the closed test.
    with pytest.raises(TypeError):
        vol.read_file(5)
    assert vol.__exit__(None, None, None) is False


def test_linux_driver_volume_hard_links_and_overflow_extents(fixtures, tmp_path):
    with morv.HfsVolume.open(hfs(fixtures, "guest-hfsplus.img.gz", tmp_path)) as vol:
        names = [e.name for e in vol.list_directory("/")]
        assert names[-1] == PRIVATE
        (inode,) = vol.list_directory("/" + PRIVATE)
        data = vol.read_file(f"/{PRIVATE}/{inode.name}")
        assert len(data) == 12
        # Both names of the pair read the iNode file and report its size (7-Zip shows them as 0 bytes).
        assert vol.read_file("/hello.txt") == data == vol.read_file("/hardlink.txt")
        assert vol.stat("/hello.txt").size == 12
        sizes = {w.path: w.size for w in vol.walk()}
        assert sizes["/hello.txt"] == 12
        # frag.bin: eight runs inline, the rest in the extents-overflow file.
        assert vol.stat("/frag.bin").data_fork_extents == 8
        assert len(vol.read_file("/frag.bin")) == 8400
        assert vol.read_file("/a:b") == vol.read_file("/A:B")
        assert vol.exists("/ДОКУМЕНТЫ")


def test_hfsx_is_case_sensitive(fixtures, tmp_path):
    with morv.HfsVolume.open(hfs(fixtures, "guest-hfsx.img.gz", tmp_path)) as vol:
        assert vol.stat("/README").id != vol.stat("/readme").id
        assert not vol.exists("/Readme")
        assert [e.name for e in vol.list_directory("/")] == [PRIVATE, "B", "Dir", "README", "a", "readme", "Σb", "σa"]


def test_macos_volume_resource_fork(fixtures):
    with morv.HfsVolume.open(str(fixtures / "hfsplus" / "dfvfs-hfsplus.raw")) as vol:
        st = vol.stat("/a_directory/a_resourcefork")
        assert (st.size, st.resource_fork_size) == (0, 17)
        assert vol.read_file("/passwords.txt").count(b"\n") > 0
        assert len(vol.read_file("/passwords.txt")) == 116


def test_compressed_file_raises_unsupported(fixtures, tmp_path):
    image = bytearray((fixtures / "hfsplus" / "basic.hfs").read_bytes())
    # Set UF_COMPRESSED (0x20) in the owner flags of hello.txt's file record (record data + 41).
    key = b"\x00\x09" + "hello.txt".encode("utf-16-be")
    pos = image.find(key)
    while pos >= 0 and image[pos + len(key) : pos + len(key) + 2] != b"\x00\x02":
        pos = image.find(key, pos + 1)
    assert pos >= 0
    image[pos + len(key) + 41] |= 0x20
    path = tmp_path / "compressed.hfs"
    path.write_bytes(bytes(image))
    with morv.HfsVolume.open(str(path)) as vol:
        with pytest.raises(morv.UnsupportedError, match=r"^HFS\+ error: unsupported: compressed file: /hello.txt$"):
            vol.read_file("/hello.txt")
        assert vol.stat("/hello.txt").size == 12
        assert "hello.txt" in [e.name for e in vol.list_directory("/")]


@pytest.mark.parametrize("block_size", [512, 2048])
def test_xorriso_volume_matches_its_source_folder(tmp_path, block_size):
    need_tool("xorriso")
    src = tmp_path / "src"
    (src / "d" / "e").mkdir(parents=True)
    files = {
        "plain.txt": b"plain\n",
        'say "hi"': b"quoted",
        "a:b": b"colon",
        "d/e/deep.bin": os.urandom(5000),
        "d/empty": b"",
        "\U0001F600": b"emoji",
    }
    files.update({f"d/n{i:03}": bytes([i]) * i for i in range(120)})
    for rel, data in files.items():
        (src / rel).write_bytes(data)
    os.symlink("plain.txt", src / "lnk")
    iso = tmp_path / "out.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-hfsplus", "-hfsplus-block-size", str(block_size), "-o", str(iso),
                    str(src)], check=True, capture_output=True)
    image = tmp_path / "volume.hfs"
    image.write_bytes(cut_apple_hfs(iso.read_bytes()))

    expected = {"/d": "directory", "/d/e": "directory", "/lnk": "symlink"}
    expected.update({"/" + rel: "file" for rel in files})
    with morv.HfsVolume.open(str(image)) as vol:
        walk = vol.walk()
        assert {w.path: w.kind for w in walk} == expected
        for rel, data in files.items():
            assert vol.read_file("/" + rel) == data, rel
        assert vol.read_file("/lnk") == b"plain.txt"
        quoted = next(e for e in vol.list_directory("/") if e.name.startswith("say"))
        assert repr(quoted) == 'DirEntry(name="say \\"hi\\"", kind="file", size=6)'
        entry = walk[0]
        assert repr(entry) == f'WalkEntry(path="{entry.path}", kind="{entry.kind}", size={entry.size})'
        with pytest.raises(AttributeError):
            entry.size = 1


def test_xorriso_hard_links_read_list_and_extract_as_one_file(tmp_path):
    # xorriso writes each name of a hard-linked file as a file record of its own, all naming the same runs.
    need_tool("xorriso")
    seven_zip = need_tool("7zz")
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    files = {"p": b"hello linked\n", "big": os.urandom(10000), "e1": b"", "z": b"other\n", "x.pkg": os.urandom(3000)}
    for rel, data in files.items():
        (src / rel).write_bytes(data)
    links = {"d/q": "p", "big2": "big", "d/big3": "big", "e2": "e1", "d/y.pkg": "x.pkg"}
    for rel, target in links.items():
        os.link(src / target, src / rel)
        files[rel] = files[target]
    volume = hfs_volume_from_folder(src, tmp_path)
    image = tmp_path / "volume.hfs"
    image.write_bytes(volume)

    with morv.HfsVolume.open(str(image)) as vol:
        walk = vol.walk()
        assert {w.path: w.kind for w in walk} == {"/d": "directory", **{"/" + rel: "file" for rel in files}}
        for rel, data in files.items():
            assert vol.read_file("/" + rel) == data, rel
    listing = subprocess.run([seven_zip, "l", "-slt", str(image)], capture_output=True, text=True, check=True).stdout
    assert {(w.path[1:], w.kind == "directory", w.size) for w in walk} == seven_zip_entries(listing)

    builder = morv.DmgBuilder()
    builder.add_partition("disk image (Apple_HFS : 1)", volume)
    dmg = tmp_path / "links.dmg"
    builder.build(str(dmg))
    assert sorted(morv.find_packages(str(dmg))) == ["/d/y.pkg", "/x.pkg"]
    for mode in ["temp_file", "in_memory"]:
        dest = tmp_path / mode
        with morv.open(str(dmg)) as pipeline, pipeline.filesystem(mode) as fs:
            stats = fs.extract_all(str(dest))
        # Every name counts as a file; the bytes of each linked file are written once.
        distinct = sum(len(files[rel]) for rel in ["p", "big", "z", "x.pkg"])
        assert (stats.files, stats.dirs, stats.symlinks_skipped, stats.bytes) == (len(files), 1, 0, distinct)
        for rel, data in files.items():
            assert (dest / rel).read_bytes() == data, rel
        for rel, target in links.items():
            one, two = os.stat(dest / rel), os.stat(dest / target)
            if files[rel]:
                assert one.st_ino == two.st_ino and one.st_nlink == 1 + list(links.values()).count(target), rel
            else:  # empty files share no runs: nothing tells them apart from any other empty file
                assert one.st_ino != two.st_ino and one.st_nlink == two.st_nlink == 1, rel
