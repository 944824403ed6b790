"""DmgArchive on the macOS-made images and on generated ones: partitions, statistics, checksums, and the
hostile headers that must fail fast."""

import shutil
import struct
import subprocess
import sys
import zlib

import pytest

import morv
from builders import dmg
from conftest import limited_child_env

MACOS_IMAGES = ["hfsplus_adc.dmg", "hfsplus_bzip2.dmg", "hfsplus_lzfse.dmg", "hfsplus_lzma.dmg", "hfsplus_zlib.dmg"]

# 7-Zip's listing of the five images (names, sizes) and the ids in their property lists.
MACOS_PARTITIONS = [
    ("Protective Master Boot Record (MBR : 0)", -1, 512),
    ("GPT Header (Primary GPT Header : 1)", 0, 512),
    ("GPT Partition Data (Primary GPT Table : 2)", 1, 16384),
    (" (Apple_Free : 3)", 2, 3072),
    ("disk image (Apple_HFS : 4)", 3, 1925120),
    (" (Apple_Free : 5)", 4, 1536),
    ("GPT Partition Data (Backup GPT Table : 6)", 5, 16384),
    ("GPT Header (Backup GPT Header : 7)", 6, 512),
]

PACKED = {
    "hfsplus_adc.dmg": [43, 91, 798, 0, 52447, 0, 798, 92],
    "hfsplus_bzip2.dmg": [66, 126, 131, 0, 4316, 0, 131, 128],
    "hfsplus_lzfse.dmg": [52, 106, 225, 0, 5312, 0, 225, 101],
    "hfsplus_lzma.dmg": [84, 132, 172, 0, 4512, 0, 172, 132],
    "hfsplus_zlib.dmg": [31, 77, 177, 0, 9648, 0, 177, 78],
}


def seven_zip_listing(path):
    out = subprocess.run(["7zz", "l", "-slt", "-tdmg", str(path)], capture_output=True, text=True, check=True).stdout
    entries = out.split("----------", 1)[1]
    sizes = []
    for block in entries.split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
        if "Path" in fields and "Size" in fields:
            sizes.append(int(fields["Size"]))
    return sizes


@pytest.mark.parametrize("name", MACOS_IMAGES)
def test_macos_images_list_the_partitions_7zip_shows(fixtures, name):
    path = fixtures / "dmg" / name
    with morv.DmgArchive.open(str(path)) as archive:
        parts = archive.partitions
        assert [(p.name, p.id, p.size) for p in parts] == MACOS_PARTITIONS
        assert [p.compressed_size for p in parts] == PACKED[name]
        assert [p.partition_type for p in parts] == ["Other"] * 4 + ["Hfs"] + ["Other"] * 3
        assert all(p.sectors * 512 == p.size for p in parts)
        stats = archive.stats
        assert stats.version == 4
        assert stats.partition_count == 8
        assert stats.sector_count == 3836 == sum(p.sectors for p in parts)
        assert stats.total_uncompressed == 1964032
        assert stats.total_compressed == sum(PACKED[name])
        assert stats.compression_ratio == pytest.approx(stats.total_compressed / 1964032)
    if shutil.which("7zz"):
        assert seven_zip_listing(path) == [size for _, _, size in MACOS_PARTITIONS]


def test_macos_run_counts(fixtures):
    with morv.DmgArchive.open(str(fixtures / "dmg" / "hfsplus_zlib.dmg")) as archive:
        info = archive.compression_info
        assert info.zlib_blocks > 0
        assert (info.bzip2_blocks, info.lzfse_blocks, info.xz_blocks, info.adc_blocks) == (0, 0, 0, 0)
        assert repr(info).startswith(f"CompressionInfo(zlib={info.zlib_blocks}, bzip2=0, lzfse=0, xz=0, raw=")
    with morv.DmgArchive.open(str(fixtures / "dmg" / "hfsplus_adc.dmg")) as archive:
        assert archive.compression_info.adc_blocks > 0


def flip(data: bytes, pos: int) -> bytes:
    b = bytearray(data)
    b[pos] ^= 0xFF
    return bytes(b)


def test_macos_master_checksum_is_verified(fixtures, tmp_path):
    image = (fixtures / "dmg" / "hfsplus_zlib.dmg").read_bytes()
    trailer = dmg.read_trailer(image)
    assert trailer["master_checksum_type"] == 2
    # The first byte of the MBR partition's block-map checksum, inside the Base64 of the XML plist.
    xml = image[trailer["xml_offset"] : trailer["xml_offset"] + trailer["xml_length"]]
    tree = dmg.load_plist(xml)
    mish = bytearray(tree["resource-fork"]["blkx"][0]["Data"])
    mish[72] ^= 0x01
    tree["resource-fork"]["blkx"][0]["Data"] = bytes(mish)
    new_xml = dmg.dump_plist(tree, "xml")
    fields = dict(trailer, xml_length=len(new_xml))
    patched = image[: trailer["xml_offset"]] + new_xml + dmg.encode_trailer(fields)
    path = tmp_path / "bad.dmg"
    path.write_bytes(patched)
    with pytest.raises(morv.InvalidFormatError, match=r"^DMG error: checksum mismatch: expected 0xdc0386c, got 0x"):
        morv.DmgArchive.open(str(path))


def simple_image(**options):
    parts = [
        dmg.partition_from_data("disk image (Apple_HFS : 1)", b"hello world" * 1000),
        dmg.partition_from_data("free (Apple_Free : 2)", bytes(4096)),
    ]
    return dmg.build_dmg(parts, **options)


@pytest.mark.parametrize("plist_format", ["xml", "binary", "ascii"])
def test_plist_forms_give_identical_entries(tmp_path, plist_format):
    path = tmp_path / f"{plist_format}.dmg"
    path.write_bytes(simple_image(plist_format=plist_format))
    with morv.DmgArchive.open(str(path)) as archive:
        got = [(p.name, p.id, p.sectors, p.compressed_size, p.partition_type) for p in archive.partitions]
    reference = tmp_path / "ref.dmg"
    reference.write_bytes(simple_image(plist_format="xml"))
    with morv.DmgArchive.open(str(reference)) as archive:
        assert got == [(p.name, p.id, p.sectors, p.compressed_size, p.partition_type) for p in archive.partitions]
    assert got[0][4] == "Hfs" and got[0][2] == 22


def test_flipped_run_byte_fails_on_the_data_fork_checksum(tmp_path):
    layout = dmg.build_layout([dmg.partition_from_data("disk image (Apple_HFS : 1)", b"abc" * 5000)])
    image = layout.image
    stored = zlib.crc32(image[layout.data_fork_offset : layout.data_fork_offset + layout.data_fork_length])
    path = tmp_path / "flipped.dmg"
    path.write_bytes(flip(image, layout.data_fork_offset + 10))
    with pytest.raises(morv.InvalidFormatError) as info:
        morv.DmgArchive.open(str(path))
    assert str(info.value).startswith(f"DMG error: checksum mismatch: expected {stored:#x}, got 0x")


def test_stats_of_an_empty_image(tmp_path):
    path = tmp_path / "empty.dmg"
    path.write_bytes(dmg.build_dmg([]))
    with morv.DmgArchive.open(str(path)) as archive:
        assert archive.partitions == []
        stats = archive.stats
        assert (stats.partition_count, stats.total_uncompressed, stats.total_compressed) == (0, 0, 0)
        assert stats.compression_ratio == 1.0 and stats.space_savings == 0.0
        assert repr(stats) == "DmgStats(partitions=0, uncompressed=0, compressed=0, ratio=1.00)"


@pytest.mark.parametrize(
    "id_text,expected", [("-1", -1), ("+7", 7), ("12a", 0), ("", 0), ("2147483648", 0), ("-2147483648", -2147483648)]
)
def test_partition_ids_from_text(tmp_path, id_text, expected):
    part = dmg.partition_from_data("p", b"x", id=id_text)
    path = tmp_path / "ids.dmg"
    path.write_bytes(dmg.build_dmg([part]))
    with morv.DmgArchive.open(str(path)) as archive:
        assert archive.partitions[0].id == expected


def test_partition_info_fields_and_repr(tmp_path):
    path = tmp_path / "names.dmg"
    parts = [dmg.partition_from_data('say "hi"\t(Apple_HFSX : 1)', b"x" * 600, id="5"),
             dmg.partition_from_data("x", b"y", omit_keys=("Name",))]
    path.write_bytes(dmg.build_dmg(parts))
    with morv.DmgArchive.open(str(path)) as archive:
        first, second = archive.partitions
    assert first.partition_type == "Hfsx"
    assert repr(first) == 'PartitionInfo(name="say \\"hi\\"\\t(Apple_HFSX : 1)", id=5, size=1024, type="Hfsx")'
    assert second.name == "" and second.partition_type == "Other"
    with pytest.raises(AttributeError):
        first.name = "other"


def test_closed_archive(fixtures):
    archive = morv.DmgArchive.open(str(fixtures / "dmg" / "hfsplus_zlib.dmg"))
    assert repr(archive) == "DmgArchive(open)"
    parts = archive.partitions
    with archive as same:
        assert same is archive
    assert repr(archive) == "DmgArchive(closed)"
    for attr in ("stats", "partitions", "compression_info"):
        with pytest.raises(RuntimeError, match="^DmgArchive is closed$"):
            getattr(archive, attr)
    assert archive.__exit__(None, None, None) is False
    assert archive.__enter__() is archive
    assert parts[4].size == 1925120  # results outlive the archive


def test_exception_in_with_block_propagates_and_closes(fixtures):
    with pytest.raises(KeyError):
        with morv.DmgArchive.open(str(fixtures / "dmg" / "hfsplus_zlib.dmg")) as archive:
            raise KeyError("x")
    assert repr(archive) == "DmgArchive(closed)"


def test_open_argument_errors():
    with pytest.raises(TypeError, match="path"):
        morv.DmgArchive.open(b"/tmp/x.dmg")
    with pytest.raises(TypeError, match="unexpected keyword argument 'name'"):
        morv.DmgArchive.open(name="x")
    with pytest.raises(TypeError, match="multiple values for argument 'path'"):
        morv.DmgArchive.open("x", path="y")
    with pytest.raises(TypeError):
        morv.DmgArchive.open()


def trailer_only(**fields):
    base = {"magic": b"koly", "version": 4, "header_size": 512, "segment_number": 1, "segment_count": 1}
    base.update(fields)
    return dmg.encode_trailer(base)


HOSTILE = [
    ("short file", b"koly" + bytes(100), morv.IoError, "I/O error"),
    ("upper-case magic", b"KOLY" + bytes(508), morv.InvalidFormatError, "invalid DMG magic: expected 'koly' trailer"),
    ("xml too large", trailer_only(xml_offset=0, xml_length=1 << 40), morv.InvalidFormatError,
     "property list too large: 1099511627776 bytes"),
    ("xml past the end", trailer_only(xml_offset=100, xml_length=10_000), morv.IoError, "failed to fill whole buffer"),
    ("xml wraps", trailer_only(xml_offset=(1 << 64) - 16, xml_length=100), morv.IoError, "failed to fill whole buffer"),
    ("data fork wraps", trailer_only(data_fork_offset=(1 << 64) - 1, data_fork_length=2), morv.IoError,
     "failed to fill whole buffer"),
    ("data fork past the end", trailer_only(data_fork_offset=0, data_fork_length=1 << 62, data_checksum_type=2,
                                            data_checksum=b"\x01" + bytes(127)), morv.IoError, "failed to fill"),
    ("segmented", trailer_only(segment_count=2), morv.UnsupportedError, "unsupported: segmented image"),
]


@pytest.mark.parametrize("label,image,exc,text", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_trailers_fail_fast(tmp_path, label, image, exc, text):
    path = tmp_path / "hostile.dmg"
    path.write_bytes(image)
    with pytest.raises(exc, match=text):
        morv.DmgArchive.open(str(path))


@pytest.mark.parametrize("size", [0, 6, 511])
def test_a_file_shorter_than_a_trailer_says_so(tmp_path, size):
    path = tmp_path / "short.dmg"
    path.write_bytes((b"koly" + bytes(508))[:size])
    text = rf"^DMG error: I/O error: file is {size} bytes, shorter than a DMG trailer \(512\)$"
    for opener in (morv.DmgArchive.open, morv.DmgPipeline):
        with pytest.raises(morv.IoError, match=text):
            opener(str(path))


def hostile_plist_image(kind):
    if kind == "run_count":
        part = dmg.partition_from_data("p", b"x" * 100, run_count_override=0xFFFFFFFF)
        return dmg.build_dmg([part])
    if kind == "deep":
        depth = 100_000
        xml = b'<?xml version="1.0"?><plist><dict><key>resource-fork</key>' + b"<array>" * depth + b"</array>" * depth
        xml += b"</dict></plist>"
        return dmg.build_dmg([], plist_bytes_override=xml)
    if kind == "deep-binary":
        # An array whose only element is itself would loop; a chain of nested arrays must stop at the limit.
        return dmg.build_dmg([], plist_bytes_override=deep_binary_plist(100_000))
    raise AssertionError(kind)


def deep_binary_plist(depth):
    # Object i is an array holding object i+1; the last is an empty array. 1-byte refs need depth < 256,
    # so use 4-byte refs.
    objects = []
    for i in range(depth):
        objects.append(b"\xa1" + struct.pack(">I", i + 1))
    objects.append(b"\xa0")
    body = bytearray(b"bplist00")
    offsets = []
    for o in objects:
        offsets.append(len(body))
        body += o
    table = len(body)
    for off in offsets:
        body += struct.pack(">I", off)
    body += bytes(6) + bytes([4, 4]) + struct.pack(">QQQ", len(objects), 0, table)
    return bytes(body)


@pytest.mark.parametrize("kind,exc,text", [
    ("run_count", morv.IoError, "failed to fill whole buffer"),
    ("deep", morv.InvalidFormatError, "plist parse error"),
    ("deep-binary", morv.InvalidFormatError, "plist parse error"),
])
def test_hostile_block_maps_and_plists_fail_within_a_memory_limit(tmp_path, kind, exc, text):
    path = tmp_path / f"{kind}.dmg"
    path.write_bytes(hostile_plist_image(kind))
    code = (
        "import resource, sys, morv\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        f"try:\n    morv.DmgArchive.open({str(path)!r})\n"
        "except morv.MorvError as e:\n    print(type(e).__name__, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=limited_child_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(exc.__name__) and text in out.stdout
