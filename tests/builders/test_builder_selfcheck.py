"""The image builder against independent UDIF readers and macOS images.

Every other UDIF test trusts tests/builders/dmg.py, so its images are read
back here by 7-Zip (which also verifies the data-fork, master and partition
CRC-32s), qemu-img and dmg2img, and its record layout is held against the
hdiutil images of the test fixtures (tests/data/dmg).
"""

from __future__ import annotations

import plistlib
import random
import re
import shutil
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

from builders import dmg, make_sample
from conftest import missing_tool

SEVEN_ZIP = shutil.which("7zz")
QEMU_IMG = shutil.which("qemu-img")
DMG2IMG = shutil.which("dmg2img")

needs_7zz = pytest.mark.skipif(SEVEN_ZIP is None, reason=missing_tool("7zz"))


def _codec_param(codec: str):
    marks = []
    if codec == "lzfse":
        marks.append(pytest.mark.skipif(not dmg.lzfse_available(), reason=missing_tool("the lzfse Python module")))
    return pytest.param(codec, marks=marks, id=codec)


CODECS = [_codec_param(c) for c in ("raw", "zlib", "bzip2", "xz", "lzfse", "adc")]
PLIST_FORMATS = ["xml", "binary", "ascii"]


def _sectors(data: bytes) -> bytes:
    return data + bytes(-len(data) % dmg.SECTOR)


def _contents() -> tuple[bytes, bytes]:
    """Two partitions' bytes: incompressible and text parts, whole zero
    chunks, and a length that does not end on a sector."""
    rng = random.Random(7)
    noise = bytes(rng.getrandbits(8) for _ in range(5000))
    text = b"".join(b"line %05d of the catalog file\n" % i for i in range(6000))
    first = noise + bytes(3 * 16384) + text + bytes(40000) + b"end"
    return first, text[:3000]


def _partitions(codec: str) -> list[dmg.Partition]:
    """One partition cut by partition_from_data and one laid out by hand
    with the other run kinds hdiutil writes (comment, ignore, zero fill)."""
    first, second = _contents()
    return [
        dmg.partition_from_data("disk image (Apple_HFS : 1)", first, codec, chunk_size=16384),
        dmg.Partition(
            " (Apple_Free : 2)",
            [
                dmg.make_run(codec, second),
                dmg.Run(dmg.COMMENT, None, 0, b"+beg"),
                dmg.make_run(codec, second[::-1]),
                dmg.Run(dmg.IGNORE, None, 4),
                dmg.Run(dmg.ZERO_FILL, None, 3),
                dmg.Run(dmg.TERMINATOR),
            ],
        ),
    ]


def _expected_outputs() -> list[bytes]:
    first, second = _contents()
    # 7-Zip and qemu-img expand an ignore run to zeros, like a zero fill.
    return [_sectors(first), _sectors(second) + _sectors(second[::-1]) + bytes(7 * dmg.SECTOR)]


def _7zz(*args: str | Path) -> str:
    proc = subprocess.run([SEVEN_ZIP, *map(str, args)], capture_output=True, text=True, check=False)
    return proc.stdout + proc.stderr


def _assert_7zz_clean(image: Path) -> None:
    out = _7zz("t", "-tdmg", image)
    assert "Everything is Ok" in out, out
    for marker in ("Warnings:", "WARNINGS:", "ERRORS:", "Errors:"):
        assert marker not in out, out


def _7zz_items(image: Path) -> list[dict[str, str]]:
    """The per-partition blocks of `7zz l -slt`, as key/value dicts."""
    listing = _7zz("l", "-slt", "-tdmg", image).split("----------\n", 1)[1]
    items = []
    for block in listing.strip().split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
        if "Path" in fields:
            items.append(fields)
    return items


def _extract(image: Path, dest: Path) -> list[bytes]:
    out = _7zz("x", "-tdmg", f"-o{dest}", image)
    assert "Everything is Ok" in out, out
    # 7-Zip names the partitions "<index>.<kind>"; order them by the index.
    files = sorted(dest.iterdir(), key=lambda p: int(p.name.split(".", 1)[0]))
    return [p.read_bytes() for p in files]


@needs_7zz
@pytest.mark.parametrize("codec", CODECS)
def test_7zip_extracts_every_codec_with_all_checksums_verified(codec, tmp_path):
    image = dmg.write_dmg(tmp_path / f"{codec}.dmg", _partitions(codec))
    _assert_7zz_clean(image)  # data-fork, master and partition CRCs included
    assert _extract(image, tmp_path / "out") == _expected_outputs()

    # The master checksum 7-Zip reads at trailer offset 360 is the CRC-32 of
    # the partition checksums that 7-Zip itself lists.
    items = _7zz_items(image)
    partition_crcs = b"".join(bytes.fromhex(item["Checksum"]) for item in items)
    header = _7zz("l", "-slt", "-tdmg", image)
    master = re.search(r"master-checksum: CRC: ([0-9A-F]{8})", header).group(1)
    assert master == dmg.crc32_hex(partition_crcs)
    assert items[0]["Checksum"] == dmg.crc32_hex(_expected_outputs()[0])


@pytest.mark.parametrize("plist_format", PLIST_FORMATS)
@pytest.mark.parametrize("codec", CODECS)
def test_plist_forms_carry_identical_entries(codec, plist_format, tmp_path):
    if plist_format == "ascii":
        pytest.importorskip("openstep_plist", reason=missing_tool("the openstep_plist Python module"))
    parts = _partitions(codec)
    reference = dmg.build_layout(parts)
    layout = dmg.build_layout(parts, plist_format=plist_format)
    image = layout.image
    trailer = dmg.read_trailer(image)
    plist = image[trailer["xml_offset"] : trailer["xml_offset"] + trailer["xml_length"]]

    # The plist is framed exactly by the trailer, between data fork and trailer.
    assert trailer["xml_offset"] + trailer["xml_length"] + dmg.TRAILER_SIZE == len(image)
    assert image[: reference.xml_offset] == reference.image[: reference.xml_offset]
    xml = reference.image[reference.xml_offset : reference.xml_offset + reference.xml_length]
    assert dmg.load_plist(plist) == plistlib.loads(xml)
    if plist_format == "binary":
        assert plist.startswith(b"bplist00")
    if plist_format == "ascii":
        assert plist.lstrip().startswith(b"{") and b"<6D697368 00000001 " in plist  # <hex> data

    # Re-written as XML, the entries parsed from this form make an image
    # that 7-Zip reads back completely.
    if SEVEN_ZIP and plist_format != "xml":
        as_xml = plistlib.dumps(dmg.load_plist(plist), fmt=plistlib.FMT_XML)
        rebuilt = dmg.write_dmg(tmp_path / "rebuilt.dmg", parts, plist_bytes_override=as_xml)
        _assert_7zz_clean(rebuilt)
        assert _extract(rebuilt, tmp_path / "out") == _expected_outputs()


@pytest.mark.skipif(QEMU_IMG is None, reason=missing_tool("qemu-img"))
@pytest.mark.parametrize("codec", CODECS)
def test_qemu_img_sees_the_image(codec, tmp_path):
    image = dmg.write_dmg(tmp_path / "image.dmg", _partitions(codec))
    expected = b"".join(_expected_outputs())
    info = subprocess.run(
        [QEMU_IMG, "info", "-f", "dmg", str(image)], capture_output=True, text=True, check=True
    ).stdout
    assert f"({len(expected)} bytes)" in info, info
    # Debian's qemu-img decodes zlib and raw runs without extra modules.
    if codec in ("raw", "zlib"):
        raw = tmp_path / "image.raw"
        subprocess.run([QEMU_IMG, "convert", "-f", "dmg", "-O", "raw", str(image), str(raw)], check=True)
        assert raw.read_bytes() == expected


@pytest.mark.skipif(DMG2IMG is None, reason=missing_tool("dmg2img"))
@pytest.mark.parametrize("codec", ["raw", "zlib", "bzip2", "adc"])  # what dmg2img decodes
def test_dmg2img_output_matches(codec, tmp_path):
    image = dmg.write_dmg(tmp_path / "image.dmg", _partitions(codec))
    out = tmp_path / "image.img"
    subprocess.run([DMG2IMG, "-i", str(image), "-o", str(out)], capture_output=True, check=True)
    assert out.read_bytes() == b"".join(_expected_outputs())


@needs_7zz
def test_partition_past_4_gib_checksums_without_being_materialised(tmp_path):
    zero_sectors = (5 << 30) // dmg.SECTOR
    part = dmg.Partition(
        "disk image (Apple_HFS : 1)",
        [
            dmg.make_run("zlib", b"head"),
            dmg.Run(dmg.ZERO_FILL, None, zero_sectors),
            dmg.make_run("raw", b"tail"),
            dmg.Run(dmg.TERMINATOR),
        ],
    )
    image = dmg.write_dmg(tmp_path / "sparse.dmg", [part])
    assert len(image.read_bytes()) < 4096
    _assert_7zz_clean(image)  # 7-Zip computes the CRC over all 5 GiB
    (item,) = _7zz_items(image)
    assert int(item["Size"]) == (zero_sectors + 2) * dmg.SECTOR
    assert dmg.read_trailer(image.read_bytes())["sector_count"] == zero_sectors + 2


@pytest.mark.parametrize("crc", [0, 1, 0xDEADBEEF, 0xFFFFFFFF])
def test_crc_of_zero_ranges_matches_zlib(crc):
    for n in (0, 1, 3, 511, 512, 4096, 65537, 1 << 20):
        assert dmg.crc32_zeros(crc, n) == zlib.crc32(bytes(n), crc), n


def _good(**fields) -> dmg.Partition:
    return dmg.partition_from_data("disk image (Apple_HFS : 1)", b"abc" * 4000, **fields)


def _offset_past_fork():
    part = _good()
    part.runs[0].compressed_offset = 1 << 20
    return [part], {}


def _truncated_zlib():
    part = _good()
    part.runs[0].stored = part.runs[0].stored[:-8]
    return [part], {}


def _run_count_beyond_table():
    part = _good()
    part.run_count_override = len(part.runs) + 1
    return [part], {}


HOSTILE = {
    # case: (partitions and build options, what 7-Zip says about it; the
    # two image checksums only draw a warning)
    "wrong partition checksum": (lambda: ([_good(checksum=0x1234)], {}), "CRC Failed"),
    "wrong data-fork checksum": (lambda: ([_good()], {"trailer_overrides": {"data_checksum": 0x1234}}), "CRC Error"),
    "wrong master checksum": (lambda: ([_good()], {"trailer_overrides": {"master_checksum": 1}}), "Master CRC error"),
    "upper-case trailer magic": (lambda: ([_good()], {"trailer_overrides": {"magic": b"KOLY"}}), "Cannot open"),
    "plist longer than the file": (lambda: ([_good()], {"trailer_overrides": {"xml_length": 1 << 40}}), "Cannot open"),
    "run count beyond the table": (_run_count_beyond_table, "Cannot open"),
    "run offset past the data fork": (_offset_past_fork, "Data Error"),
    "zlib run cut short": (_truncated_zlib, "Data Error"),
}


@needs_7zz
@pytest.mark.parametrize("case", HOSTILE, ids=list(HOSTILE))
def test_hostile_settings_reach_the_file(case, tmp_path):
    make, complaint = HOSTILE[case]
    partitions, options = make()
    image = dmg.write_dmg(tmp_path / "hostile.dmg", partitions, **options)
    out = _7zz("t", "-tdmg", image)
    assert complaint in out, out


# --- the record layout against images written by hdiutil on macOS --------

FIXTURE_IMAGES = ["hfsplus_adc.dmg", "hfsplus_bzip2.dmg", "hfsplus_lzfse.dmg", "hfsplus_lzma.dmg", "hfsplus_zlib.dmg"]


@pytest.mark.parametrize("name", FIXTURE_IMAGES)
def test_layout_matches_images_written_by_macos(name, fixtures):
    path = fixtures / "dmg" / name
    if name == "hfsplus_lzfse.dmg" and not dmg.lzfse_available():
        pytest.skip(missing_tool("the lzfse Python module"))
    image = path.read_bytes()
    trailer = dmg.read_trailer(image)
    assert (trailer["magic"], trailer["version"], trailer["header_size"]) == (b"koly", 4, 512)
    # Every non-zero trailer byte hdiutil wrote lies in a field of the table.
    assert dmg.encode_trailer(trailer) == image[-dmg.TRAILER_SIZE :]
    assert trailer["data_fork_length"] == trailer["xml_offset"]
    assert trailer["xml_offset"] + trailer["xml_length"] + dmg.TRAILER_SIZE == len(image)
    assert trailer["image_variant"] == 1

    fork = image[trailer["data_fork_offset"] : trailer["data_fork_offset"] + trailer["data_fork_length"]]
    plist = dmg.load_plist(image[trailer["xml_offset"] : trailer["xml_offset"] + trailer["xml_length"]])
    entries = plist["resource-fork"]["blkx"]
    assert [e["ID"] for e in entries] == [str(i) for i in range(-1, 7)]
    end_sector = 0
    for entry in entries:
        header, runs = dmg.read_block_map(entry["Data"])
        assert header["magic"] == b"mish" and runs[-1].block_type == dmg.TERMINATOR
        end_sector = max(end_sector, header["first_sector"] + header["sector_count"])
        # The builder re-creates hdiutil's block map byte for byte ...
        fields = {k: header[k] for k in ("version", "data_offset", "buffers_needed", "block_descriptors", "reserved")}
        again = dmg.Partition(
            entry["Name"],
            runs,
            first_sector=header["first_sector"],
            sector_count=header["sector_count"],
            checksum=header["checksum"],
            mish_overrides=fields,
        )
        assert dmg.build_layout([again]).block_maps[0] == entry["Data"]
        # ... and computes its partition checksum the way hdiutil did.
        stored = int.from_bytes(header["checksum"][:4], "big")
        if stored:
            assert dmg.partition_crc(runs, fork, header["sector_count"]) == stored, entry["Name"]
    assert trailer["sector_count"] == end_sector == 3836
    master_input = b"".join(e["Data"][72:76] for e in entries)
    assert trailer["master_checksum_type"] == dmg.CRC32
    assert trailer["master_checksum"] == dmg.checksum_field(zlib.crc32(master_input))


# --- the sample image --------------------------------------------------------


@needs_7zz
def test_sample_image_reads_as_a_gpt_disk(tmp_path):
    sample = tmp_path / "sample.dmg"
    script = Path(make_sample.__file__)
    proc = subprocess.run([sys.executable, str(script), str(sample)], capture_output=True, text=True, check=True)
    assert proc.stdout.strip() == str(sample)
    assert sample.read_bytes() == make_sample.build_sample()  # deterministic
    _assert_7zz_clean(sample)

    names = [item["Comment"] for item in _7zz_items(sample)]
    assert names == [p.name.strip() for p in make_sample.sample_partitions()]
    outputs = _extract(sample, tmp_path / "parts")
    assert outputs[4] == make_sample.hfs_partition_data()
    methods = _7zz_items(sample)[4]["Method"].split()
    assert "ZLIB" in methods and "Zero0" in methods

    # The partitions joined in sector order form a disk whose GPT (CRCs
    # checked by 7-Zip) puts the Apple_HFS partition where the blkx says.
    disk = tmp_path / "disk.img"
    disk.write_bytes(b"".join(outputs))
    listing = _7zz("l", "-slt", "-tgpt", disk)
    assert "Offset = 20480" in listing and "Size = 1048576" in listing, listing
    assert "disk image" in listing
    if QEMU_IMG:
        info = subprocess.run([QEMU_IMG, "info", "-f", "dmg", str(sample)], capture_output=True, text=True).stdout
        assert f"({disk.stat().st_size} bytes)" in info
    if DMG2IMG:
        flat = tmp_path / "flat.img"
        subprocess.run([DMG2IMG, "-i", str(sample), "-o", str(flat)], capture_output=True, check=True)
        assert flat.read_bytes() == disk.read_bytes()


def test_sample_image_survives_every_plist_form():
    pytest.importorskip("openstep_plist", reason=missing_tool("the openstep_plist Python module"))
    trees = []
    for plist_format in PLIST_FORMATS:
        image = make_sample.build_sample(plist_format=plist_format)
        trailer = dmg.read_trailer(image)
        trees.append(dmg.load_plist(image[trailer["xml_offset"] : trailer["xml_offset"] + trailer["xml_length"]]))
    assert trees[0] == trees[1] == trees[2]
    assert set(trees[0]["resource-fork"]) == {"blkx", "plst"}
