"""Which partition an image opens: entries chosen by name or, when no name announces a filesystem (recent
macOS names the volume's partition plain "disk image"), by the partitions' first bytes; and the chosen
entry itself decoded, whatever its id says."""

from __future__ import annotations

import hashlib
from pathlib import Path

import pytest

import morv
from builders import dmg, make_sample
from test_pipeline import bodyfile, built


def modern_image(tmp_path: Path, volume: bytes, type_guid=make_sample.APPLE_APFS_TYPE) -> str:
    """A GPT disk laid out as recent macOS writes it."""
    return built(tmp_path, make_sample.modern_gpt_disk(volume, type_guid), "modern.dmg")


@pytest.mark.parametrize("mode", ["temp_file", "in_memory"])
def test_apfs_container_in_a_partition_named_disk_image(fixtures, tmp_path, mode):
    path = modern_image(tmp_path, (fixtures / "apfs" / "dfvfs-apfs.raw").read_bytes())
    with morv.open(path) as d:
        assert "disk image" in [p.name for p in d.partitions]
        # The type shown stays the one the name gives.
        assert {p.partition_type for p in d.partitions} == {"Other"}
        with d.filesystem(mode) as fs:
            assert fs.fs_type == "apfs"
            expected = bodyfile(fixtures / "apfs" / "dfvfs-apfs.raw.body")
            walk = fs.walk()
            assert {w.path for w in walk} == set(expected) - {"/"}
            for w in walk:
                if w.kind == "file":
                    assert hashlib.md5(fs.read_file(w.path)).hexdigest() == expected[w.path][0]
    # The one-call jobs reach the same volume: it holds no package, and a file that is none is no XAR.
    assert morv.find_packages(path) == []
    with pytest.raises(morv.InvalidFormatError, match=r"^XAR error: "):
        morv.extract_pkg_payload(path, "/passwords.txt", "")


def test_hfs_volume_in_a_partition_named_disk_image(fixtures, tmp_path):
    raw = (fixtures / "hfsplus" / "dfvfs-hfsplus.raw").read_bytes()
    path = modern_image(tmp_path, raw, make_sample.APPLE_HFS_TYPE)
    with morv.open(path) as d, d.filesystem() as fs:
        assert fs.fs_type == "hfsplus"
        assert fs.read_file("/passwords.txt") == morv.HfsVolume.open(str(fixtures / "hfsplus" / "dfvfs-hfsplus.raw")).read_file("/passwords.txt")


def test_hfs_content_wins_over_a_larger_apfs_content(fixtures, tmp_path):
    hfs = (fixtures / "hfsplus" / "basic.hfs").read_bytes()
    apfs = (fixtures / "apfs" / "dfvfs-apfs.raw").read_bytes()
    assert len(apfs) > len(hfs)
    path = built(tmp_path, [("first", apfs), ("second", hfs), ("third", bytes(4096))], "both.dmg")
    with morv.open(path) as d, d.filesystem() as fs:
        assert fs.fs_type == "hfsplus" and fs.exists("/dirA/big.bin")


def test_names_decide_when_any_announces_a_filesystem(fixtures, tmp_path):
    # A partition named Apple_HFS is chosen (and fails) although another one holds an APFS container.
    apfs = (fixtures / "apfs" / "dfvfs-apfs.raw").read_bytes()
    path = built(tmp_path, [("disk image", apfs), ("x (Apple_HFS : 1)", bytes(8192))], "named.dmg")
    with morv.open(path) as d, pytest.raises(morv.InvalidFormatError, match=r"^HFS\+ error: invalid HFS\+ signature"):
        d.filesystem()


def test_no_filesystem_content_is_still_refused(tmp_path):
    path = built(tmp_path, [("disk image", b"\xAA" * 8192), ("free", bytes(512))], "none.dmg")
    with morv.open(path) as d, pytest.raises(morv.MorvError, match=r"^no filesystem partition found in DMG$"):
        d.filesystem()


def test_an_undecodable_candidate_reports_its_error(tmp_path):
    # The only candidate's first run is not zlib: the decoder's error is the answer, not "no filesystem".
    broken = dmg.Partition("disk image", [dmg.Run(dmg.ZLIB, 0, 8, b"\x78\x9c" + b"\xff" * 30), dmg.Run(dmg.TERMINATOR, 8)], checksum=0)
    path = tmp_path / "broken.dmg"
    path.write_bytes(dmg.build_dmg([broken]))
    with morv.open(str(path)) as d, pytest.raises(morv.IoError, match=r"^DMG error: I/O error: zlib: "):
        d.filesystem()


@pytest.mark.parametrize("ids", [("omitted", "omitted"), ("x", "y"), ("0", "0")], ids=["missing", "malformed", "equal"])
def test_main_partition_is_the_chosen_entry_whatever_its_id(tmp_path, ids):
    small = bytes(range(256)) * 4
    big = b"main partition " * 300
    parts = [
        dmg.partition_from_data("GPT Header (Primary GPT Header : 0)", small),
        dmg.partition_from_data("disk image (Apple_HFS : 1)", big),
    ]
    for part, ident in zip(parts, ids):
        if ident == "omitted":
            part.omit_keys = ("ID",)
        else:
            part.id = ident
    path = tmp_path / "ids.dmg"
    path.write_bytes(dmg.build_dmg(parts))
    expected = big + bytes(-len(big) % dmg.SECTOR)
    with morv.DmgArchive.open(str(path)) as archive:
        assert archive.extract_main_partition() == expected
        target = tmp_path / "main.img"
        archive.extract_main_partition_to(str(target))
        assert target.read_bytes() == expected
