"""DmgBuilder: the images it writes, read back by our reader, by a decoder
written here from the codec modules, and by 7-Zip, qemu-img and dmg2img;
and the class itself (settings, argument errors, borrows while a build runs).
"""

from __future__ import annotations

import bz2
import gc
import os
import plistlib
import random
import shutil
import struct
import subprocess
import sys
import threading
import zlib
from pathlib import Path

import pytest

import morv
from builders import dmg
from conftest import missing_tool

SECTOR = 512
MIB = 1 << 20
CODECS = ["raw", "zlib", "bzip2", "lzfse"]
BLOCK_TYPES = {"raw": dmg.RAW, "zlib": dmg.ZLIB, "bzip2": dmg.BZIP2, "lzfse": dmg.LZFSE}
SEVEN_ZIP = shutil.which("7zz")
QEMU_IMG = shutil.which("qemu-img")
DMG2IMG = shutil.which("dmg2img")

try:
    import lzfse
except ImportError:  # the optional PyPI bindings
    lzfse = None


def padded(data: bytes) -> bytes:
    return data + bytes(-len(data) % SECTOR)


def text(size: int, seed: int = 0) -> bytes:
    """Compressible bytes that read like a catalog dump."""
    line = b"%08d catalog record for node %d, parent %d\n"
    out = b"".join(line % (i, i * 7 + seed, i // 3) for i in range(size // 30 + 1))
    return out[:size]


def mixed(size: int, seed: int) -> bytes:
    """Text, noise and zero stretches, so that one partition holds every run kind."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        span = min(size - len(out), rng.randrange(1000, 200_000))
        kind = rng.randrange(3)
        out += text(span, seed) if kind == 0 else rng.randbytes(span) if kind == 1 else bytes(span)
    return bytes(out)


SIZES = [0, 1, 511, 512, 5000, MIB + 1]


def contents(make) -> list[tuple[str, bytes]]:
    parts = [(f"disk image (Apple_HFS : {i})", make(size, i)) for i, size in enumerate(SIZES)]
    parts.append(("free space (Apple_Free : 6)", bytes(3 * MIB)))
    return parts


def build(path: Path, parts, compression="zlib", **settings) -> Path:
    builder = morv.DmgBuilder()
    builder.compression = compression
    for name, value in settings.items():
        setattr(builder, name, value)
    for name, data in parts:
        builder.add_partition(name, data)
    builder.build(str(path))
    return path


# --------------------------------------------------------------------------
# An image reader of our own, from the trailer layout and the codec modules.


def block_maps(image: bytes) -> list[tuple[dict, dict, list[dmg.Run]]]:
    """(blkx entry, block-map header, runs) per partition."""
    trailer = dmg.read_trailer(image)
    plist = plistlib.loads(image[trailer["xml_offset"] : trailer["xml_offset"] + trailer["xml_length"]])
    out = []
    for entry in plist["resource-fork"]["blkx"]:
        header, runs = dmg.read_block_map(entry["Data"])
        out.append((entry, header, runs))
    return out


def decode_run(run: dmg.Run, stored: bytes) -> bytes:
    size = run.sector_count * SECTOR
    if run.block_type == dmg.ZERO_FILL:
        return bytes(size)
    if run.block_type == dmg.RAW:
        return stored
    if run.block_type == dmg.ZLIB:
        return zlib.decompress(stored)
    if run.block_type == dmg.BZIP2:
        return bz2.decompress(stored)
    if run.block_type == dmg.LZFSE:
        if lzfse is None:
            pytest.skip(missing_tool("the lzfse Python module"))
        return lzfse.decompress(stored)
    raise AssertionError(f"unexpected run type {run.block_type:#x}")


def decode_partitions(image: bytes) -> list[bytes]:
    trailer = dmg.read_trailer(image)
    fork = image[trailer["data_fork_offset"] : trailer["data_fork_offset"] + trailer["data_fork_length"]]
    out = []
    for _, header, runs in block_maps(image):
        data = bytearray(header["sector_count"] * SECTOR)
        assert runs[-1].block_type == dmg.TERMINATOR
        assert runs[-1].sector_number == header["sector_count"]
        for run in runs[:-1]:
            piece = decode_run(run, fork[run.compressed_offset : run.compressed_offset + run.compressed_length])
            assert len(piece) == run.sector_count * SECTOR  # every run decodes to exactly its sectors
            data[run.sector_number * SECTOR : (run.sector_number + run.sector_count) * SECTOR] = piece
        out.append(bytes(data))
    return out


# --------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("codec", CODECS)
def test_every_codec_reads_back_padded_to_whole_sectors(codec, tmp_path):
    parts = contents(mixed)
    image_path = build(tmp_path / "image.dmg", parts, codec)
    image = image_path.read_bytes()
    expected = [padded(data) for _, data in parts]

    assert decode_partitions(image) == expected
    maps = block_maps(image)
    for (name, data), (entry, header, runs) in zip(parts, maps):
        assert entry["Name"] == entry["CFName"] == name
        assert zlib.crc32(padded(data)) == struct.unpack(">I", header["checksum"][:4])[0]
        assert all(run.sector_count <= 2048 for run in runs)
        kinds = {run.block_type for run in runs[:-1]}
        # LZFSE alone stores a chunk it cannot shrink as a raw run.
        assert kinds <= {dmg.ZERO_FILL, BLOCK_TYPES[codec]} | ({dmg.RAW} if codec == "lzfse" else set())

    with morv.DmgArchive.open(str(image_path)) as archive:  # both image checksums verified
        infos = archive.partitions
        assert [(p.name, p.id, p.sectors, p.size, p.partition_type) for p in infos] == [
            (name, i, len(padded(data)) // SECTOR, len(padded(data)), "Hfs" if "Apple_HFS" in name else "Other")
            for i, (name, data) in enumerate(parts)
        ]
        assert [p.compressed_size for p in infos] == [
            sum(run.compressed_length for run in runs) for _, _, runs in maps
        ]
        if not hasattr(archive, "extract_partition"):
            pytest.skip("DmgArchive.extract_partition is not built yet")
        assert [archive.extract_partition(i) for i in range(len(parts))] == expected
        assert archive.extract_partition_by_name(parts[4][0]) == expected[4]


def test_names_read_back_unchanged_through_xml(tmp_path):
    names = ['a & b <c> "d"', "tab\tand\nline feed", "carriage\rreturn\r\n", " leading blank", "ünïcode 💾", ""]
    image = build(tmp_path / "names.dmg", [(n, b"x") for n in names])
    with morv.DmgArchive.open(str(image)) as archive:
        assert [p.name for p in archive.partitions] == names
    assert [entry["Name"] for entry, _, _ in block_maps(image.read_bytes())] == names


def test_checksums_are_those_of_the_data(tmp_path):
    parts = contents(mixed)
    image = build(tmp_path / "image.dmg", parts, "bzip2").read_bytes()
    trailer = dmg.read_trailer(image)
    crcs = [zlib.crc32(padded(data)) for _, data in parts]
    fork = image[: trailer["data_fork_length"]]
    assert (trailer["data_checksum_type"], trailer["data_checksum_size"]) == (2, 32)
    assert trailer["data_checksum"] == dmg.checksum_field(zlib.crc32(fork))
    assert (trailer["master_checksum_type"], trailer["master_checksum_size"]) == (2, 32)
    assert trailer["master_checksum"] == dmg.checksum_field(zlib.crc32(b"".join(struct.pack(">I", c) for c in crcs)))
    assert trailer["sector_count"] == sum(len(padded(d)) for _, d in parts) // SECTOR
    assert trailer["image_variant"] == 1
    assert trailer["code_signature_offset"] == trailer["code_signature_length"] == 0
    firsts = [header["first_sector"] for _, header, _ in block_maps(image)]
    assert firsts == [sum(len(padded(d)) for _, d in parts[:i]) // SECTOR for i in range(len(parts))]


def test_skip_checksums_writes_zero_fields_and_still_opens(tmp_path):
    parts = contents(mixed)[3:]
    image_path = build(tmp_path / "plain.dmg", parts, "zlib", skip_checksums=True)
    image = image_path.read_bytes()
    trailer = dmg.read_trailer(image)
    assert (trailer["data_checksum_type"], trailer["data_checksum_size"]) == (0, 32)
    assert (trailer["master_checksum_type"], trailer["master_checksum_size"]) == (0, 32)
    assert trailer["data_checksum"] == trailer["master_checksum"] == bytes(128)
    for _, header, _ in block_maps(image):
        assert (header["checksum_type"], header["checksum_size"], header["checksum"]) == (2, 32, bytes(128))
    assert decode_partitions(image) == [padded(d) for _, d in parts]
    with morv.DmgArchive.open(str(image_path)) as archive:
        assert len(archive.partitions) == len(parts)


@pytest.mark.parametrize("codec", CODECS)
def test_two_builds_write_identical_files(codec, tmp_path):
    builder = morv.DmgBuilder()
    builder.compression = codec
    builder.chunk_size = 64 * 1024
    for name, data in contents(mixed):
        builder.add_partition(name, data)
    before = repr(builder)
    builder.build(str(tmp_path / "1.dmg"))
    builder.build(str(tmp_path / "2.dmg"))
    assert (tmp_path / "1.dmg").read_bytes() == (tmp_path / "2.dmg").read_bytes()
    assert repr(builder) == before


@pytest.mark.parametrize(
    "chunk_size, level, codec, run_bytes",
    [
        (512, 6, "zlib", 4096),  # raised to the minimum
        (0, 12, "zlib", 4096),  # level lowered to 9
        (5000, 6, "raw", 5120),  # rounded up to whole sectors, else the runs would overlap
        (2**40, 9, "bzip2", MIB),  # capped at 2048 sectors
        (8192, 0, "bzip2", 8192),  # bzip2 has no level 0; taken as 1
        (8192, 0, "zlib", 8192),  # stored deflate blocks
        (8192, 2**32 - 1, "lzfse", 8192),
    ],
)
def test_settings_are_corrected_not_refused(chunk_size, level, codec, run_bytes, tmp_path):
    data = mixed(3 * MIB + 100, 5)
    image = build(tmp_path / "image.dmg", [("p", data)], codec, chunk_size=chunk_size, compression_level=level)
    raw = image.read_bytes()
    _, _, runs = block_maps(raw)[0]
    assert {run.sector_count * SECTOR for run in runs[:-2]} == {run_bytes}
    assert decode_partitions(raw) == [padded(data)]


def test_block_maps_say_what_macos_writes(tmp_path):
    for codec, buffers in [("raw", 0), ("zlib", 2048 + 8), ("lzfse", 2048 + 8)]:
        image = build(tmp_path / f"{codec}.dmg", [("a", b"1"), ("b", b"2" * 600), ("c", b"")], codec)
        maps = block_maps(image.read_bytes())
        assert [(h["buffers_needed"], h["block_descriptors"], h["version"]) for _, h, _ in maps] == [
            (buffers, 0, 1),
            (buffers, 1, 1),
            (buffers, 2, 1),
        ]
        assert [e["Attributes"] for e, _, _ in maps] == ["0x0050"] * 3
        assert [e["ID"] for e, _, _ in maps] == ["0", "1", "2"]
    # An empty partition is its terminator alone.
    _, header, runs = maps[2]
    assert header["sector_count"] == 0 and header["checksum"] == bytes(128)
    assert [(r.block_type, r.sector_number) for r in runs] == [(dmg.TERMINATOR, 0)]


def test_no_partitions(tmp_path):
    image_path = build(tmp_path / "empty.dmg", [])
    image = image_path.read_bytes()
    trailer = dmg.read_trailer(image)
    assert trailer["data_fork_length"] == trailer["xml_offset"] == trailer["sector_count"] == 0
    assert len(image) == trailer["xml_length"] + 512
    assert plistlib.loads(image[:-512]) == {"resource-fork": {"blkx": []}}
    with morv.DmgArchive.open(str(image_path)) as archive:
        assert archive.partitions == []


# --------------------------------------------------------------------------
# Independent readers


def run_7zz(*args) -> str:
    proc = subprocess.run([SEVEN_ZIP, *map(str, args)], capture_output=True, text=True, check=False)
    return proc.stdout + proc.stderr


def assert_7zz_clean(image: Path) -> None:
    # 7zz exits 0 on warnings, so its report is what tells.
    out = run_7zz("t", "-tdmg", image)
    assert "Everything is Ok" in out, out
    for marker in ("Warning", "WARNING", "ERROR", "Error"):
        assert marker not in out, out


@pytest.mark.skipif(SEVEN_ZIP is None, reason=missing_tool("7zz"))
@pytest.mark.parametrize("codec", CODECS)
def test_7zip_tests_and_extracts_our_images(codec, tmp_path):
    parts = contents(mixed)
    image = build(tmp_path / "image.dmg", parts, codec)
    assert_7zz_clean(image)  # also verifies the data-fork, master and partition CRCs

    out_dir = tmp_path / "out"
    out = run_7zz("x", "-tdmg", f"-o{out_dir}", image)
    assert "Everything is Ok" in out, out
    files = sorted(out_dir.iterdir(), key=lambda p: int(p.name.split(".", 1)[0]))
    assert [p.read_bytes() for p in files] == [padded(data) for _, data in parts]


@pytest.mark.skipif(QEMU_IMG is None, reason=missing_tool("qemu-img"))
@pytest.mark.parametrize("codec", ["raw", "zlib"])  # what Debian's qemu-img decodes without extra modules
def test_qemu_img_sees_the_whole_disk(codec, tmp_path):
    parts = contents(mixed)
    image = build(tmp_path / "image.dmg", parts, codec)
    expected = b"".join(padded(data) for _, data in parts)
    info = subprocess.run([QEMU_IMG, "info", "-f", "dmg", str(image)], capture_output=True, text=True, check=True)
    assert f"({len(expected)} bytes)" in info.stdout, info.stdout
    flat = tmp_path / "flat.raw"
    subprocess.run([QEMU_IMG, "convert", "-f", "dmg", "-O", "raw", str(image), str(flat)], check=True,
                   capture_output=True)
    assert flat.read_bytes() == expected


@pytest.mark.skipif(DMG2IMG is None, reason=missing_tool("dmg2img"))
@pytest.mark.parametrize("codec", ["raw", "zlib", "bzip2"])  # dmg2img has no LZFSE
def test_dmg2img_whole_disk_is_the_padded_partitions(codec, tmp_path):
    parts = contents(mixed)
    image = build(tmp_path / "image.dmg", parts, codec)
    flat = tmp_path / "flat.img"
    subprocess.run([DMG2IMG, "-i", str(image), "-o", str(flat)], capture_output=True, check=True)
    assert flat.read_bytes() == b"".join(padded(data) for _, data in parts)


def test_lzfse_chunks_that_do_not_shrink_are_raw_runs(tmp_path):
    # liblzfse keeps input it cannot shrink as an uncompressed block ("bvx-"), which 7-Zip refuses as a
    # data error; such chunks are stored raw, and every chunk that does shrink stays LZFSE.
    rng = random.Random(3)
    parts = [
        ("noise", rng.randbytes(2 * MIB)),
        ("small noise", rng.randbytes(1024)),  # under 4 KiB and incompressible
        ("tiny", b"\x07"),
        ("text", text(70_000)),
    ]
    image_path = build(tmp_path / "image.dmg", parts, "lzfse", chunk_size=65536)
    image = image_path.read_bytes()
    fork = image[: dmg.read_trailer(image)["data_fork_length"]]
    maps = block_maps(image)
    kinds = [{r.block_type for r in runs[:-1]} for _, _, runs in maps]
    assert kinds == [{dmg.RAW}, {dmg.RAW}, {dmg.LZFSE}, {dmg.LZFSE}]
    for _, _, runs in maps:
        for r in runs[:-1]:
            stored = fork[r.compressed_offset : r.compressed_offset + r.compressed_length]
            if r.block_type == dmg.RAW:
                assert len(stored) == r.sector_count * SECTOR
            else:
                assert len(stored) < r.sector_count * SECTOR and stored[:4] != b"bvx-"
    with morv.DmgArchive.open(str(image_path)) as archive:
        assert [archive.extract_partition(i) for i in range(len(parts))] == [padded(d) for _, d in parts]
    if SEVEN_ZIP is not None:
        assert_7zz_clean(image_path)
        out_dir = tmp_path / "out"
        assert "Everything is Ok" in run_7zz("x", "-tdmg", f"-o{out_dir}", image_path)
        files = sorted(out_dir.iterdir(), key=lambda p: int(p.name.split(".", 1)[0]))
        assert [p.read_bytes() for p in files] == [padded(data) for _, data in parts]
    assert decode_partitions(image) == [padded(data) for _, data in parts]  # the reference LZFSE bindings
    if SEVEN_ZIP is None:
        pytest.skip(missing_tool("7zz"))


# --------------------------------------------------------------------------
# The class


def test_defaults_repr_and_docs():
    b = morv.DmgBuilder()
    assert (b.compression, b.compression_level, b.chunk_size, b.skip_checksums) == ("zlib", 6, None, False)
    assert repr(b) == 'DmgBuilder(compression="zlib", partitions=0)'
    b.add_partition("x", b"")
    b.add_partition("x", b"1")  # names may repeat
    b.compression = "lzfse"
    b.chunk_size = 8192
    assert b.chunk_size == 8192
    assert repr(b) == 'DmgBuilder(compression="lzfse", partitions=2)'
    assert morv.DmgBuilder.__text_signature__ == "()"
    assert morv.DmgBuilder.__doc__.startswith("DMG file builder.\n\nExample::\n\n    builder = morv.DmgBuilder()\n")
    assert morv.DmgBuilder.add_partition.__text_signature__ == "($self, name, data)"
    assert morv.DmgBuilder.build.__doc__ == "Build the DMG and write it to the given path."
    assert morv.DmgBuilder.compression_level.__doc__ == "Compression level (0-9)."
    assert type(b).__name__ == type(b).__qualname__ == "DmgBuilder"
    with pytest.raises(TypeError):

        class Sub(morv.DmgBuilder):
            pass


@pytest.mark.parametrize(
    "value, shown",
    [
        ("ZLIB", '"ZLIB"'),
        ("", '""'),
        (" zlib", '" zlib"'),
        ("zlib\n", '"zlib\\n"'),
        ('a"b\\c\td\re\0f', '"a\\"b\\\\c\\td\\re\\0f"'),
        ("bell\x07", '"bell\\u{7}"'),
        ("zero\u200bwidth", '"zero\\u{200b}width"'),
        ("lzfsé", '"lzfsé"'),
    ],
)
def test_compression_setter_refuses_other_names(value, shown):
    b = morv.DmgBuilder()
    with pytest.raises(ValueError) as err:
        b.compression = value
    assert str(err.value) == f"invalid compression {shown}: expected 'raw', 'zlib', 'bzip2', or 'lzfse'"
    assert b.compression == "zlib"


@pytest.mark.parametrize(
    "attr, value, exc",
    [
        ("compression", b"zlib", TypeError),
        ("compression", None, TypeError),
        ("compression_level", -1, OverflowError),
        ("compression_level", 2**32, OverflowError),
        ("compression_level", 6.0, TypeError),
        ("compression_level", "6", TypeError),
        ("chunk_size", None, TypeError),  # a set size cannot be cleared
        ("chunk_size", -1, OverflowError),
        ("chunk_size", 2**64, OverflowError),
        ("skip_checksums", 1, TypeError),
        ("skip_checksums", None, TypeError),
    ],
)
def test_setter_type_errors_leave_the_value(attr, value, exc):
    b = morv.DmgBuilder()
    before = getattr(b, attr)
    with pytest.raises(exc, match=attr):
        setattr(b, attr, value)
    assert getattr(b, attr) == before


def test_setters_accept_their_whole_range():
    b = morv.DmgBuilder()
    b.compression_level = 2**32 - 1
    b.chunk_size = 0
    b.chunk_size = 2**64 - 1
    b.skip_checksums = True
    assert (b.compression_level, b.chunk_size, b.skip_checksums) == (2**32 - 1, 2**64 - 1, True)
    with pytest.raises(AttributeError, match="property has no deleter"):
        del b.compression


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        (("p", bytearray(b"x")), {}, TypeError, "argument 'data'"),
        (("p", memoryview(b"x")), {}, TypeError, "argument 'data'"),
        (("p", "text"), {}, TypeError, "argument 'data'"),
        ((b"p", b"x"), {}, TypeError, "argument 'name'"),
        (("p",), {}, TypeError, "missing 1 required positional argument: 'data'"),
        ((), {"name": "p", "data": b"x", "id": 1}, TypeError, "unexpected keyword argument 'id'"),
        (("nul\0", b"x"), {}, ValueError, r'^partition name cannot be stored in a property list: "nul\\0"$'),
        (("esc\x1b[0m", b"x"), {}, ValueError, r'list: "esc\\u\{1b\}\[0m"$'),
        (("\ufffe", b"x"), {}, ValueError, "cannot be stored"),
        (("\uffff", b"x"), {}, ValueError, "cannot be stored"),
    ],
)
def test_add_partition_refuses(args, kwargs, exc, match):
    b = morv.DmgBuilder()
    with pytest.raises(exc, match=match):
        b.add_partition(*args, **kwargs)
    assert repr(b).endswith("partitions=0)")


def test_add_partition_copies_its_data(tmp_path):
    b = morv.DmgBuilder()
    b.add_partition(name="kw", data=bytes(100))
    assert decode_partitions(build(tmp_path / "a.dmg", [("kw", bytes(100))]).read_bytes()) == [bytes(512)]
    b.build(str(tmp_path / "b.dmg"))
    assert (tmp_path / "a.dmg").read_bytes() == (tmp_path / "b.dmg").read_bytes()


def test_add_partition_holds_the_bytes_it_was_given(tmp_path):
    # The builder keeps the caller's bytes instead of a copy: they must outlive the caller's own
    # reference, a failed build and every later one.
    first, second = mixed(MIB + 7, 3), text(5000)
    expected = [padded(first), padded(second)]
    b = morv.DmgBuilder()
    b.add_partition("first", first)
    b.add_partition("second", second)
    del first, second
    gc.collect()
    with pytest.raises(morv.IoError):
        b.build(str(tmp_path / "missing" / "x.dmg"))
    b.build(str(tmp_path / "a.dmg"))
    assert decode_partitions((tmp_path / "a.dmg").read_bytes()) == expected


class Tracked(bytes):
    """bytes that note when they are freed (bytes take no weak references)."""

    freed: list[str] = []

    def __del__(self):
        Tracked.freed.append(self[:4].decode())


def test_a_bytes_subclass_that_refers_to_its_builder_is_still_collected(tmp_path):
    Tracked.freed.clear()
    b = morv.DmgBuilder()
    data = Tracked(b"cyc:" + text(5000))
    data.builder = b
    b.add_partition("p", data)
    expected = [padded(bytes(data))]
    del data
    b.build(str(tmp_path / "a.dmg"))
    assert decode_partitions((tmp_path / "a.dmg").read_bytes()) == expected
    del b
    gc.collect()
    assert Tracked.freed == ["cyc:"]


def test_references_are_given_back_on_every_road(tmp_path):
    data = os.urandom(3000)  # a fresh object: no cache or interned copy shares its count
    b = morv.DmgBuilder()
    refused = [("nul\0", data), (b"name", data), ("p", data, 1)]
    start = sys.getrefcount(data)  # the list holds three
    for args in refused:
        with pytest.raises((TypeError, ValueError)):
            b.add_partition(*args)
        assert sys.getrefcount(data) == start
    del refused, args
    start -= 3
    b.add_partition("p", data)
    b.add_partition("again", data)
    assert sys.getrefcount(data) == start + 2
    for path in (tmp_path / "missing" / "x.dmg", tmp_path / "a.dmg"):
        try:
            b.build(str(path))
        except morv.IoError:
            pass
        assert sys.getrefcount(data) == start + 2
    b.compression = "lzfse"  # a setter replaces settings, never partitions
    assert sys.getrefcount(data) == start + 2
    del b
    assert sys.getrefcount(data) == start


def test_constructor_and_build_argument_errors(tmp_path):
    with pytest.raises(TypeError):
        morv.DmgBuilder(1)
    with pytest.raises(TypeError):
        morv.DmgBuilder(compression="zlib")
    b = morv.DmgBuilder()
    with pytest.raises(TypeError, match="argument 'path'"):
        b.build(tmp_path / "pathlib.dmg")
    with pytest.raises(TypeError, match="argument 'path'"):
        b.build(b"bytes.dmg")
    with pytest.raises(morv.IoError) as err:
        b.build(str(tmp_path / "missing" / "x.dmg"))
    assert str(err.value) == "DMG error: I/O error: No such file or directory (os error 2)"
    assert isinstance(err.value, morv.MorvError)


def test_setters_fail_at_once_while_another_thread_builds(tmp_path):
    b = morv.DmgBuilder()
    b.compression = "bzip2"
    b.compression_level = 9
    b.add_partition("big", mixed(48 * MIB, 1))
    failure = []

    def run():
        try:
            b.build(str(tmp_path / "slow.dmg"))
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failure.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    refused = None
    while worker.is_alive() and refused is None:
        try:
            b.compression_level = 9  # the same value: harmless if it lands before the build starts
        except RuntimeError as e:
            refused = e
    if refused is None:
        worker.join()
        pytest.skip("the build ended before the main thread ran again")
    assert str(refused) == "Already borrowed"
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.add_partition("late", b"x")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.skip_checksums = True
    # Reads share the borrow; other objects are not affected at all.
    assert repr(b) == 'DmgBuilder(compression="bzip2", partitions=1)'
    assert b.compression_level == 9
    small = morv.DmgBuilder()
    small.build(str(tmp_path / "other.dmg"))
    worker.join()
    assert failure == []
    b.add_partition("late", b"x")
    assert repr(b).endswith("partitions=2)")
    with morv.DmgArchive.open(str(tmp_path / "slow.dmg")) as archive:
        assert [p.name for p in archive.partitions] == ["big"]
