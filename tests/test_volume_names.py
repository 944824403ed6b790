"""Names with no UTF-8 text of their own: an APFS name is bytes that need not decode, an HFS+ name UTF-16
units that may hold an unpaired surrogate. Each comes back as a text that keeps it apart from every other
name (an undecodable APFS byte as its surrogate escape, as os.fsdecode gives it; an HFS+ surrogate as
itself), that text reaches the same entry again, and extraction writes the name's own bytes. Host paths
are encoded as os.fsencode does."""

from __future__ import annotations

import os
import pathlib

import pytest

import morv
from builders.apfs import ApfsBuilder
from builders.hfs import hfs_volume_from_folder
from conftest import need_tool

APFS_PARTITION = "disk image (Apple_APFS : 4)"
HFS_PARTITION = "disk image (Apple_HFS : 1)"


def apfs_volume(tmp_path: pathlib.Path, *, twice: bool = False) -> bytes:
    b = ApfsBuilder(allow_same_names=twice)
    b.directory("/d")
    if twice:
        b.file("/d/one", b"one", name=b"dup")
        b.file("/d/two", b"two", name=b"dup")
    else:
        for label, raw in (("ff", b"x-\xff"), ("fe", b"x-\xfe"), ("c3", b"x-\xc3")):
            b.file(f"/d/{label}", label.encode(), name=raw)
        b.directory("/d/sub", name=b"sub-\x80")
        b.file("/d/sub/f", b"deep")
    b.file("/plain", b"plain")
    return b.build()


# xorriso writes the names; their last unit is then replaced where the catalog stores it (in the key and in
# the thread record). The replacements keep the keys in order: U+D800 < U+DCFF < U+DFFF, as 1 < 2 < 3.
HFS_UNITS = {"zq1": 0xD800, "zq2": 0xDCFF, "zq3": 0xDFFF}


def hfs_volume(tmp_path: pathlib.Path, *, twice: bool = False) -> bytes:
    need_tool("xorriso")
    src = tmp_path / "src"
    src.mkdir()
    (src / "zq1").write_bytes(b"high")
    (src / "zq2").write_bytes(b"escape range")
    (src / "zq3").mkdir()
    (src / "zq3" / "in").write_bytes(b"inner")
    (src / "plain").write_bytes(b"plain")
    volume = hfs_volume_from_folder(src, tmp_path)
    # Twice: "zq2" stored as a second "zq1", next to the first in key order.
    units = {"zq2": ord("1")} if twice else HFS_UNITS
    for name, unit in units.items():
        stored = name.encode("utf-16-be")
        assert volume.count(stored) == 2, name
        volume = volume.replace(stored, stored[:-2] + unit.to_bytes(2, "big"))
    return volume


# Per kind: the volume, its classes, what a walk gives (path: content, None for a folder), and what
# extraction writes (host path bytes: content).
KINDS = {
    "apfs": dict(
        volume=apfs_volume, cls=morv.ApfsVolume, partition=APFS_PARTITION,
        entries={"/d": None, "/d/x-\udcff": b"ff", "/d/x-\udcfe": b"fe", "/d/x-\udcc3": b"c3",
                 "/d/sub-\udc80": None, "/d/sub-\udc80/f": b"deep", "/plain": b"plain"},
        host={b"d/x-\xff": b"ff", b"d/x-\xfe": b"fe", b"d/x-\xc3": b"c3", b"d/sub-\x80/f": b"deep",
              b"plain": b"plain"},
        subtree=("/d/sub-\udc80", {b"f": b"deep"}),
        twice_in=("/d", 16),
    ),
    "hfsplus": dict(
        volume=hfs_volume, cls=morv.HfsVolume, partition=HFS_PARTITION,
        entries={"/zq\ud800": b"high", "/zq\udcff": b"escape range", "/zq\udfff": None, "/zq\udfff/in": b"inner",
                 "/plain": b"plain"},
        host={b"zq\xed\xa0\x80": b"high", b"zq\xed\xb3\xbf": b"escape range", b"zq\xed\xbf\xbf/in": b"inner",
              b"plain": b"plain"},
        subtree=("/zq\udfff", {b"in": b"inner"}),
        twice_in=("/", 2),
    ),
}


def as_dmg(tmp_path: pathlib.Path, partition: str, volume: bytes, name: str = "names.dmg") -> str:
    builder = morv.DmgBuilder()
    builder.add_partition(partition, volume)
    path = tmp_path / name
    builder.build(str(path))
    return str(path)


def opened(tmp_path, kind: str, reader: str, **options):
    spec = KINDS[kind]
    volume = spec["volume"](tmp_path, **options)
    if reader == "volume":
        image = tmp_path / "volume.img"
        image.write_bytes(volume)
        return spec["cls"].open(str(image))
    return morv.open(as_dmg(tmp_path, spec["partition"], volume)).filesystem()


def host_files(root: bytes) -> dict[bytes, bytes]:
    """The files under `root` by their relative path as bytes, as os.listdir(bytes) names them."""
    found = {}
    for name in os.listdir(root):
        path = os.path.join(root, name)
        if os.path.isdir(path):
            found.update({name + b"/" + inner: data for inner, data in host_files(path).items()})
        else:
            with open(path, "rb") as f:
                found[name] = f.read()
    return found


@pytest.mark.parametrize("reader", ["volume", "filesystem"])
@pytest.mark.parametrize("kind", KINDS)
def test_every_walked_name_reaches_its_own_entry(tmp_path, kind, reader):
    expected = KINDS[kind]["entries"]
    with opened(tmp_path, kind, reader) as fs:
        walked = [e.path for e in fs.walk()]
        assert sorted(walked) == sorted(expected)
        for path, content in expected.items():
            parent, _, name = path.rpartition("/")
            assert name in [e.name for e in fs.list_directory(parent or "/")]
            assert fs.exists(path)
            stat = fs.stat(path)
            if content is None:
                assert stat.kind == "directory"
                children = {p.rpartition("/")[2] for p in expected if p.rpartition("/")[0] == path}
                assert {e.name for e in fs.list_directory(path)} == children
            else:
                assert (stat.kind, stat.size) == ("file", len(content))
                assert fs.read_file(path) == content


@pytest.mark.parametrize("kind", KINDS)
def test_extraction_writes_each_name_as_its_own_bytes(tmp_path, kind):
    spec = KINDS[kind]
    with opened(tmp_path, kind, "filesystem") as fs:
        dest = tmp_path / "out"
        stats = fs.extract_all(str(dest))
        assert host_files(bytes(dest)) == spec["host"]
        assert stats.files == len(spec["host"])
        base, below = spec["subtree"]
        fs.extract_path(base, str(tmp_path / "part"))
        assert host_files(bytes(tmp_path / "part")) == below


@pytest.mark.parametrize("kind", KINDS)
def test_two_records_of_one_folder_with_the_same_bytes_are_corrupted_data(tmp_path, kind):
    folder, folder_id = KINDS[kind]["twice_in"]
    with opened(tmp_path, kind, "volume", twice=True) as vol:
        noun = "directory" if kind == "apfs" else "folder"
        with pytest.raises(morv.InvalidFormatError, match=rf"corrupted data: {noun} {folder_id} holds two entries named"):
            vol.walk()
        with pytest.raises(morv.InvalidFormatError, match="holds two entries named"):
            vol.list_directory(folder)
        assert vol.read_file("/plain") == b"plain"


def test_host_paths_are_encoded_as_os_fsencode(tmp_path):
    volume = apfs_volume(tmp_path)
    image = os.fsdecode(bytes(tmp_path) + b"/image-\xfe.img")
    pathlib.Path(image).write_bytes(volume)
    dmg = os.fsdecode(bytes(tmp_path) + b"/names-\xff.dmg")
    os.rename(as_dmg(tmp_path, APFS_PARTITION, volume), dmg)
    with morv.ApfsVolume.open(image) as vol:
        assert vol.read_file("/plain") == b"plain"
    dest = os.fsdecode(bytes(tmp_path) + b"/dest-\xc3")
    with morv.open(dmg) as pipeline, pipeline.filesystem() as fs:
        fs.extract_all(dest)
    assert host_files(os.fsencode(dest))[b"plain"] == b"plain"
    assert morv.find_packages(dmg) == []
    built = os.fsdecode(bytes(tmp_path) + b"/built-\xfe.dmg")
    builder = morv.DmgBuilder()
    builder.add_partition(APFS_PARTITION, volume)
    builder.build(built)
    with morv.ApfsVolume.open(image) as vol, morv.open(built) as pipeline, pipeline.filesystem() as fs:
        assert fs.read_file("/plain") == vol.read_file("/plain")


def test_a_host_path_holding_nul_is_a_value_error(tmp_path):
    dmg = as_dmg(tmp_path, APFS_PARTITION, apfs_volume(tmp_path))
    with morv.open(dmg) as pipeline, pipeline.filesystem() as fs:
        calls = {
            "open": lambda: morv.open(dmg + "\0"),
            "ApfsVolume.open": lambda: morv.ApfsVolume.open("vol\0.img"),
            "HfsVolume.open": lambda: morv.HfsVolume.open("vol\0.img"),
            "extract_all": lambda: fs.extract_all(str(tmp_path / "a\0b")),
            "DmgBuilder.build": lambda: morv.DmgBuilder().build(str(tmp_path / "a\0b.dmg")),
        }
        for what, call in calls.items():
            with pytest.raises(ValueError, match="embedded null byte"):
                call()
        # A path inside the volume may hold NUL: it names nothing here, as it would name HFS+'s private folder.
        assert fs.exists("/pla\0in") is False


def test_package_paths_come_back_as_the_volume_spells_them(tmp_path):
    b = ApfsBuilder()
    b.file("/pkg", b"not a package", name=b"p-\xff.pkg")
    dmg = as_dmg(tmp_path, APFS_PARTITION, b.build())
    assert morv.find_packages(dmg) == ["/p-\udcff.pkg"]
    # The path reaches the file, which is no XAR archive; a path one escape off reaches nothing.
    with pytest.raises(morv.InvalidFormatError):
        morv.extract_pkg_payload(dmg, "/p-\udcff.pkg", "")
    with pytest.raises(morv.FileNotFoundError):
        morv.extract_pkg_payload(dmg, "/p-\udcfe.pkg", "")
