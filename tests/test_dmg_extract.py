"""Partition extraction through DmgArchive: the in-memory (parallel) and to-file (sequential) decoders
against 7-Zip on the macOS images, against the known contents of generated ones, on broken and hostile
block tables, and the class protocol (check order, borrow conflicts, fork) of the five methods."""

from __future__ import annotations

import os
import random
import signal
import stat
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

import pytest

import morv
from builders import dmg
from conftest import missing_tool, need_tool

MACOS_IMAGES = ["hfsplus_adc.dmg", "hfsplus_bzip2.dmg", "hfsplus_lzfse.dmg", "hfsplus_lzma.dmg", "hfsplus_zlib.dmg"]
SECTOR = dmg.SECTOR
HFS_NAME = "disk image (Apple_HFS : 1)"


def needs_lzfse(codec: str):
    marks = []
    if codec == "lzfse":
        marks.append(pytest.mark.skipif(not dmg.lzfse_available(), reason=missing_tool("the lzfse Python module")))
    return pytest.param(codec, marks=marks, id=codec)


def seven_zip_partitions(image: Path, out: Path) -> dict[int, bytes]:
    """7-Zip's extraction of every partition, by position in the property list ("4.hfs" is index 4)."""
    subprocess.run(["7zz", "x", "-tdmg", "-y", f"-o{out}", str(image)], check=True, capture_output=True)
    return {int(p.name.split(".", 1)[0]): p.read_bytes() for p in out.iterdir()}


def run_types(image: bytes) -> list[set[int]]:
    """The block types of each partition's runs."""
    trailer = dmg.read_trailer(image)
    tree = dmg.load_plist(image[trailer["xml_offset"] : trailer["xml_offset"] + trailer["xml_length"]])
    return [{r.block_type for r in dmg.read_block_map(e["Data"])[1]} for e in tree["resource-fork"]["blkx"]]


def extract_both(archive, id_: int, target: Path) -> tuple[bytes, bytes]:
    """The partition from the parallel decoder and, through a file, from the sequential one."""
    in_memory = archive.extract_partition(id_)
    archive.extract_partition_to(id_, str(target))
    return in_memory, target.read_bytes()


def write(tmp_path: Path, parts, name="image.dmg", **options) -> str:
    path = tmp_path / name
    path.write_bytes(dmg.build_dmg(parts, **options))
    return str(path)


def payload(size: int, seed: int = 1) -> bytes:
    """Bytes that look like a disk: text, noise, and whole chunks of zeros."""
    rng = random.Random(seed)
    words = [b"catalog", b"extents", b"volume", b"header", b"/System/Library/", b"\x00\x00\x01\x00"]
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(10)
        if kind == 0:
            out += bytes(rng.choice([512, 4096, 70000]))
        elif kind == 1:
            out += rng.randbytes(rng.randrange(1, 3000))
        else:
            out += b" ".join(rng.choice(words) for _ in range(rng.randrange(1, 200)))
    return bytes(out[:size])


def sectors(data: bytes) -> bytes:
    return data + bytes(-len(data) % SECTOR)


# --------------------------------------------------------------------------------------------------
# macOS images


@pytest.mark.parametrize("name", MACOS_IMAGES)
def test_macos_images_match_7zip_in_both_paths(fixtures, tmp_path, name):
    need_tool("7zz")
    path = fixtures / "dmg" / name
    expected = seven_zip_partitions(path, tmp_path / "7z")
    kinds = run_types(path.read_bytes())
    with morv.DmgArchive.open(str(path)) as archive:
        parts = archive.partitions
        assert len(parts) == len(expected) == 8
        for index, info in enumerate(parts):
            target = tmp_path / f"part{index}"
            if dmg.ADC in kinds[index]:
                for call in (lambda: archive.extract_partition(info.id),
                             lambda: archive.extract_partition_to(info.id, str(target)),
                             lambda: archive.extract_partition_by_name(info.name)):
                    with pytest.raises(morv.UnsupportedError, match=r"^DMG error: unsupported: ADC compression$"):
                        call()
                assert not target.exists()
                continue
            assert extract_both(archive, info.id, target) == (expected[index], expected[index]), info.name
            assert archive.extract_partition_by_name(info.name) == expected[index]
        if dmg.ADC in kinds[4]:
            with pytest.raises(morv.UnsupportedError):
                archive.extract_main_partition()
        else:
            # The Apple_HFS partition is the main one.
            assert archive.extract_main_partition() == expected[4]
            archive.extract_main_partition_to(str(tmp_path / "main"))
            assert (tmp_path / "main").read_bytes() == expected[4]


def with_ids(image: bytes, ids: list[str | None]) -> bytes:
    """The image with the "ID" keys of its property list replaced (None removes the key)."""
    trailer = dmg.read_trailer(image)
    tree = dmg.load_plist(image[trailer["xml_offset"] : trailer["xml_offset"] + trailer["xml_length"]])
    for entry, new_id in zip(tree["resource-fork"]["blkx"], ids, strict=True):
        if new_id is None:
            del entry["ID"]
        else:
            entry["ID"] = new_id
    xml = dmg.dump_plist(tree, "xml")
    return image[: trailer["xml_offset"]] + xml + dmg.encode_trailer(dict(trailer, xml_length=len(xml)))


@pytest.mark.parametrize("ids", [["0"] * 8, [None] * 8, ["5", "5", "x", "5", "", "5", "5", "0"]],
                         ids=["all zero", "all missing", "repeated and malformed"])
def test_partitions_with_equal_ids_are_told_apart_by_name(fixtures, tmp_path, ids):
    need_tool("7zz")
    source = fixtures / "dmg" / "hfsplus_zlib.dmg"
    expected = seven_zip_partitions(source, tmp_path / "7z")
    path = tmp_path / "same-ids.dmg"
    path.write_bytes(with_ids(source.read_bytes(), ids))
    with morv.DmgArchive.open(str(path)) as archive:
        parts = archive.partitions
        assert len({p.id for p in parts}) < len(parts)
        for index, info in enumerate(parts):
            assert archive.extract_partition_by_name(info.name) == expected[index], info.name
        # By id, the first entry holding it answers.
        first_with = {}
        for index, info in enumerate(parts):
            first_with.setdefault(info.id, index)
        for id_, index in first_with.items():
            assert archive.extract_partition(id_) == expected[index]


@pytest.mark.parametrize("name", MACOS_IMAGES)
def test_runs_counted_from_the_block_maps_data_offset_match_7zip(fixtures, tmp_path, name):
    need_tool("7zz")
    source = fixtures / "dmg" / name
    expected = seven_zip_partitions(source, tmp_path / "original")
    image = dmg.with_data_offsets(source.read_bytes())
    path = tmp_path / "moved.dmg"
    path.write_bytes(image)
    # 7-Zip places the moved runs where the block maps say, and finds what the original image holds.
    assert seven_zip_partitions(path, tmp_path / "7z") == expected
    kinds = run_types(image)
    with morv.DmgArchive.open(str(path)) as archive:
        for index, info in enumerate(archive.partitions):
            if dmg.ADC not in kinds[index]:
                target = tmp_path / f"part{index}"
                assert extract_both(archive, info.id, target) == (expected[index], expected[index]), info.name


# --------------------------------------------------------------------------------------------------
# Generated images: every run kind, laid out as writers lay them out and otherwise


@pytest.mark.parametrize("codec", [needs_lzfse(c) for c in ("raw", "zlib", "bzip2", "xz", "lzfse")])
def test_generated_images_of_every_codec(tmp_path, codec):
    data = payload(700_000, seed=3)
    parts = [dmg.partition_from_data(HFS_NAME, data, codec, chunk_size=64 * 1024),
             dmg.partition_from_data("free (Apple_Free : 2)", bytes(10 * SECTOR), codec)]
    path = write(tmp_path, parts)
    with morv.DmgArchive.open(path) as archive:
        assert extract_both(archive, 0, tmp_path / "p0") == (sectors(data), sectors(data))
        assert extract_both(archive, 1, tmp_path / "p1") == (bytes(10 * SECTOR),) * 2
    if codec != "lzfse":  # 7-Zip reads all of these as well
        need_tool("7zz")
        assert seven_zip_partitions(Path(path), tmp_path / "7z")[0] == sectors(data)


def test_hand_laid_tables(tmp_path):
    text = payload(5 * SECTOR, seed=4)
    cases = {
        # A comment first, every kind, gaps between runs and after the terminator's partition end.
        "kinds and gaps": (
            [dmg.Run(dmg.COMMENT, 0, 0),
             dmg.Run(dmg.RAW, 0, 2, text[: 2 * SECTOR]),
             dmg.Run(dmg.ZERO_FILL, 2, 3),
             dmg.Run(dmg.ZLIB, 7, 1, zlib.compress(text[:SECTOR])),
             dmg.Run(dmg.IGNORE, 8, 2, b"not data"),
             dmg.Run(dmg.BZIP2, 12, 2, dmg.compress("bzip2", text[: 2 * SECTOR])),
             dmg.Run(dmg.XZ, 14, 1, dmg.compress("xz", text[:SECTOR])),
             dmg.Run(dmg.TERMINATOR, 20, 0)],
            24,
            text[: 2 * SECTOR] + bytes(5 * SECTOR) + text[:SECTOR] + bytes(4 * SECTOR) + text[: 2 * SECTOR]
            + text[:SECTOR] + bytes(9 * SECTOR),
        ),
        # The final run's stream ends before its last sector: zeros make up the rest.
        "short final run": (
            [dmg.Run(dmg.ZLIB, 0, 2, zlib.compress(text[: 2 * SECTOR])),
             dmg.Run(dmg.ZLIB, 2, 8, zlib.compress(text[:1000]))],
            None,
            text[: 2 * SECTOR] + text[:1000] + bytes(8 * SECTOR - 1000),
        ),
        # A stream holding more than its run: the run keeps the first bytes.
        "stream longer than its run": (
            [dmg.Run(dmg.ZLIB, 0, 2, zlib.compress(text)), dmg.Run(dmg.BZIP2, 2, 1, dmg.compress("bzip2", text))],
            None,
            text[: 2 * SECTOR] + text[:SECTOR],
        ),
        "raw runs shorter and longer than their sectors": (
            [dmg.Run(dmg.RAW, 0, 1, text[:100]), dmg.Run(dmg.RAW, 1, 1, text[:600])],
            None,
            text[:100] + bytes(412) + text[:512],
        ),
        "no runs": ([], 6, bytes(6 * SECTOR)),
    }
    for what, (runs, sector_count, expected) in cases.items():
        path = write(tmp_path, [dmg.Partition(HFS_NAME, runs, sector_count=sector_count)], name=f"{what}.dmg")
        with morv.DmgArchive.open(path) as archive:
            assert extract_both(archive, 0, tmp_path / f"{what}.img") == (expected, expected), what


def corrupt_runs(codec: str) -> dict[str, bytes]:
    stream = dmg.compress(codec, payload(8 * SECTOR, seed=5))
    return {
        "cut in half": stream[: len(stream) // 2],
        "end marker missing": stream[:-4],
        "last byte damaged": stream[:-1] + bytes([stream[-1] ^ 0xFF]),
        "first byte damaged": bytes([stream[0] ^ 0xFF]) + stream[1:],
        "nothing stored": b"",
    }


@pytest.mark.parametrize("codec", [needs_lzfse(c) for c in ("zlib", "bzip2", "xz", "lzfse")])
def test_truncated_and_corrupt_streams_fail_both_paths(tmp_path, codec):
    error = morv.DecompressionError if codec == "lzfse" else morv.IoError
    prefix = "DMG error: decompression error: LZFSE: " if codec == "lzfse" else f"DMG error: I/O error: {codec}: "
    for what, stored in corrupt_runs(codec).items():
        good = dmg.make_run("zlib", payload(SECTOR, seed=6), sector_number=0)
        runs = [good, dmg.Run(dmg.CODECS[codec], 1, 8, stored), dmg.Run(dmg.TERMINATOR, 9, 0)]
        path = write(tmp_path, [dmg.Partition(HFS_NAME, runs)], name="broken.dmg")
        target = tmp_path / "out.img"
        target.write_bytes(b"previous contents")
        with morv.DmgArchive.open(path) as archive:
            with pytest.raises(error) as in_memory:
                archive.extract_partition(0)
            with pytest.raises(error) as to_file:
                archive.extract_partition_to(0, str(target))
        assert str(in_memory.value).startswith(prefix), what
        assert str(in_memory.value) == str(to_file.value), what
        # The failed extraction left the target as it was, and no temporary file beside it.
        assert target.read_bytes() == b"previous contents"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["broken.dmg", "out.img"]


def test_of_two_corrupt_runs_the_lower_output_position_is_reported(tmp_path):
    big = payload(1_000_000, seed=7)
    # Cut inside the last bzip2 block: the decoder fails only after the 900 kB block before it.
    slow = dmg.compress("bzip2", big)[:-2000]
    runs = [dmg.Run(dmg.BZIP2, 0, len(sectors(big)) // SECTOR, slow)]
    first_free = runs[0].sector_count
    runs += [dmg.make_run("zlib", payload(SECTOR, seed=i), sector_number=first_free + i) for i in range(40)]
    runs[20] = dmg.Run(dmg.ZLIB, runs[20].sector_number, 1, b"\x78\x9c broken")
    path = write(tmp_path, [dmg.Partition(HFS_NAME, runs)])
    with morv.DmgArchive.open(path) as archive:
        for call in (lambda: archive.extract_partition(0), lambda: archive.extract_partition_to(0, str(tmp_path / "o"))):
            with pytest.raises(morv.IoError, match=r"^DMG error: I/O error: bzip2: stream ends before its end marker$"):
                call()


@pytest.mark.parametrize(
    "runs,sector_count,message",
    [
        ([dmg.Run(dmg.RAW, 0, 2, b"a" * 1024), dmg.Run(dmg.RAW, 1, 1, b"b" * 512)], None,
         "run 1 out of order or outside the partition"),
        ([dmg.Run(dmg.RAW, 0, 1, b"a" * 512), dmg.Run(dmg.RAW, 0, 1, b"b" * 512)], None,
         "run 1 out of order or outside the partition"),
        ([dmg.Run(dmg.RAW, 5, 1, b"a" * 512), dmg.Run(dmg.RAW, 2, 1, b"b" * 512)], 8,
         "run 1 out of order or outside the partition"),
        ([dmg.Run(dmg.ZERO_FILL, 0, 4)], 3, "run 0 out of order or outside the partition"),
        ([dmg.Run(dmg.ZERO_FILL, 0, 3), dmg.Run(dmg.TERMINATOR, 4, 0)], 3,
         "run 1 out of order or outside the partition"),
        ([dmg.Run(dmg.ZLIB, 0, 1, zlib.compress(b"x"), compressed_length=10_000)], None,
         "run 0 stored bytes lie outside the data fork"),
        ([dmg.Run(dmg.RAW, 0, 1, b"x", compressed_offset=2**63)], None,
         "run 0 stored bytes lie outside the data fork"),
        ([dmg.Run(dmg.ZLIB, 0, (64 << 20) // SECTOR + 1, zlib.compress(b"x"))], None,
         "run 0 expands to 67109376 bytes, more than the 67108864 a compressed run may hold"),
    ],
    ids=["overlap", "same start", "out of order", "past the end", "terminator past the end",
         "stored past the data fork", "stored offset far away", "compressed run above 64 MiB"],
)
def test_misplaced_runs_are_refused_before_anything_is_written(tmp_path, runs, sector_count, message):
    path = write(tmp_path, [dmg.Partition(HFS_NAME, runs, sector_count=sector_count)])
    target = tmp_path / "never.img"
    with morv.DmgArchive.open(path) as archive:
        for call in (lambda: archive.extract_partition(0), lambda: archive.extract_partition_to(0, str(target)),
                     lambda: archive.extract_main_partition()):
            with pytest.raises(morv.InvalidFormatError) as info:
                call()
            assert str(info.value) == f"DMG error: invalid block map: {message}"
        assert not target.exists()


def eight_tib_of_zeros() -> dmg.Partition:
    tib = (1 << 40) // SECTOR
    runs = [dmg.Run(dmg.ZERO_FILL, i * tib, tib) for i in range(8)] + [dmg.Run(dmg.TERMINATOR, 8 * tib, 0)]
    return dmg.Partition(HFS_NAME, runs)


def test_eight_tib_of_zero_runs(tmp_path):
    path = write(tmp_path, [eight_tib_of_zeros()])
    with morv.DmgArchive.open(path) as archive:
        assert archive.partitions[0].size == 8 << 40
        with pytest.raises(MemoryError):
            archive.extract_partition(0)
        with pytest.raises(MemoryError):
            archive.extract_main_partition()
        # Still usable, and the file path costs no disk: the zeros are a hole.
        target = tmp_path / "huge.img"
        try:
            archive.extract_partition_to(0, str(target))
        except morv.IoError as e:
            if "File too large" in str(e):
                pytest.skip(f"this filesystem cannot hold an 8 TiB sparse file: {e}")
            raise
        st = target.stat()
        assert st.st_size == 8 << 40
        assert st.st_blocks * 512 < 1 << 20


def test_sparse_runs_become_holes_in_the_file(tmp_path):
    data = payload(64 * 1024, seed=8)
    runs = [dmg.make_run("zlib", data, sector_number=0),
            dmg.Run(dmg.ZERO_FILL, 128, (1 << 30) // SECTOR),
            dmg.Run(dmg.IGNORE, 128 + (1 << 30) // SECTOR, 2048),
            dmg.make_run("zlib", data, sector_number=128 + (1 << 30) // SECTOR + 2048 + 100)]
    path = write(tmp_path, [dmg.Partition(HFS_NAME, runs, sector_count=runs[-1].sector_number + 128 + 1000)])
    target = tmp_path / "sparse.img"
    with morv.DmgArchive.open(path) as archive:
        archive.extract_partition_to(0, str(target))
        size = archive.partitions[0].size
    st = target.stat()
    assert st.st_size == size
    assert st.st_blocks * 512 < 4 << 20
    with open(target, "rb") as f:
        assert f.read(len(data)) == data
        f.seek(runs[-1].sector_number * SECTOR)
        assert f.read(len(data)) == data
        assert f.read() == bytes(1000 * SECTOR)


# --------------------------------------------------------------------------------------------------
# Lookups and the to-file targets


# A to-file call killed part-way: past the file-size limit the kernel sends SIGXFSZ, whose default action
# (which CPython replaces by ignoring it) ends the process.
KILLED_MID_WRITE = r"""
import resource, signal, sys
import morv
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
archive = morv.DmgArchive.open(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
archive.extract_partition_to(0, sys.argv[2]) if sys.argv[3] == "id" else archive.extract_main_partition_to(sys.argv[2])
"""


def test_a_killed_to_file_call_leaves_no_debris(tmp_path):
    data = os.urandom(4 << 20)
    path = write(tmp_path, [dmg.partition_from_data(HFS_NAME, data)])
    out = tmp_path / "out"
    out.mkdir()
    (out / "old.img").write_bytes(b"before")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for target, call in (("new.img", "id"), ("old.img", "main")):
        run = subprocess.run([sys.executable, "-c", KILLED_MID_WRITE, path, str(out / target), call], env=env,
                             capture_output=True, timeout=120)
        assert run.returncode == -signal.SIGXFSZ, run.stderr
    # Neither the new target nor a temporary file beside it; the old target untouched.
    assert os.listdir(out) == ["old.img"] and (out / "old.img").read_bytes() == b"before"
    with morv.DmgArchive.open(path) as archive:
        archive.extract_partition_to(0, str(out / "old.img"))
    assert os.listdir(out) == ["old.img"] and (out / "old.img").read_bytes() == sectors(data)


def test_lookup_failures(tmp_path):
    path = write(tmp_path, [dmg.partition_from_data(HFS_NAME, b"data")])
    target = tmp_path / "never.img"
    with morv.DmgArchive.open(path) as archive:
        with pytest.raises(morv.FileNotFoundError, match=r"^DMG error: file not found: partition 99$"):
            archive.extract_partition(99)
        with pytest.raises(morv.FileNotFoundError, match=r"^DMG error: file not found: partition -5$"):
            archive.extract_partition_to(-5, str(target))
        with pytest.raises(morv.FileNotFoundError, match=r"^DMG error: file not found: DISK IMAGE \(APPLE_HFS : 1\)$"):
            archive.extract_partition_by_name(HFS_NAME.upper())
        assert not target.exists()
        assert archive.extract_partition(0) == sectors(b"data")  # still usable
    empty = write(tmp_path, [], name="empty.dmg")
    with morv.DmgArchive.open(empty) as archive:
        for call in (archive.extract_main_partition, lambda: archive.extract_main_partition_to(str(target))):
            with pytest.raises(morv.FileNotFoundError, match=r"^DMG error: file not found: no partitions found$"):
                call()
    assert not target.exists()


def test_file_targets(tmp_path):
    data = payload(300_000, seed=9)
    path = write(tmp_path, [dmg.partition_from_data(HFS_NAME, data)])
    out = tmp_path / "out"
    out.mkdir()
    old_umask = os.umask(0o027)
    try:
        with morv.DmgArchive.open(path) as archive:
            # A new file: created with 0o666 less the umask.
            archive.extract_partition_to(0, str(out / "new.img"))
            assert (out / "new.img").read_bytes() == sectors(data)
            assert stat.S_IMODE((out / "new.img").stat().st_mode) == 0o640
            # An existing regular file is replaced.
            (out / "old.img").write_bytes(b"x" * 10_000_000)
            archive.extract_partition_to(0, str(out / "old.img"))
            assert (out / "old.img").read_bytes() == sectors(data)
            # A symbolic link is written through, and stays a link.
            (out / "real.img").write_bytes(b"before")
            (out / "link.img").symlink_to("real.img")
            archive.extract_main_partition_to(str(out / "link.img"))
            assert (out / "link.img").is_symlink()
            assert (out / "real.img").read_bytes() == sectors(data)
            # Relative paths put the temporary file in the working directory.
            cwd = os.getcwd()
            os.chdir(out)
            try:
                archive.extract_partition_to(0, "relative.img")
            finally:
                os.chdir(cwd)
            assert (out / "relative.img").read_bytes() == sectors(data)
            for bad in (str(out / "missing" / "x.img"), str(out)):
                with pytest.raises(morv.IoError, match=r"^DMG error: I/O error: .*\(os error \d+\)$"):
                    archive.extract_partition_to(0, bad)
            # No host path holds a NUL: refused as the os module refuses it, before anything is opened.
            with pytest.raises(ValueError, match=r"^argument 'path': embedded null byte$"):
                archive.extract_partition_to(0, str(out / "bad\0name"))
    finally:
        os.umask(old_umask)
    assert sorted(p.name for p in out.iterdir()) == ["link.img", "new.img", "old.img", "real.img", "relative.img"]


# --------------------------------------------------------------------------------------------------
# Class protocol


def small_image(tmp_path) -> tuple[str, bytes]:
    data = payload(200_000, seed=10)
    return write(tmp_path, [dmg.partition_from_data(HFS_NAME, data, chunk_size=16 * 1024)]), sectors(data)


METHODS = [
    ("extract_partition", (0,)),
    ("extract_partition_by_name", (HFS_NAME,)),
    ("extract_partition_to", (0, "/nonexistent/x")),
    ("extract_main_partition", ()),
    ("extract_main_partition_to", ("/nonexistent/x",)),
]


def test_check_order_on_a_closed_archive(tmp_path):
    path, _ = small_image(tmp_path)
    archive = morv.DmgArchive.open(path)
    with pytest.raises(OverflowError, match="id"):
        archive.extract_partition(2**31)
    archive.__exit__(None, None, None)
    # Argument matching, then conversion, come before the closed state.
    with pytest.raises(TypeError, match=r"^DmgArchive\.extract_partition\(\) missing 1 required positional"):
        archive.extract_partition()
    with pytest.raises(TypeError, match=r"^DmgArchive\.extract_main_partition\(\) takes 0 positional"):
        archive.extract_main_partition(1)
    with pytest.raises(TypeError, match="argument 'id'"):
        archive.extract_partition("x")
    with pytest.raises(TypeError, match="argument 'name'"):
        archive.extract_partition_by_name(b"x")
    with pytest.raises(TypeError, match="argument 'path'"):
        archive.extract_partition_to(0, 5)
    with pytest.raises(TypeError, match="argument 'id'"):
        archive.extract_partition_to(path=5, id=None)
    for method, args in METHODS:
        with pytest.raises(RuntimeError, match="^DmgArchive is closed$"):
            getattr(archive, method)(*args)
    assert archive.extract_partition_to.__text_signature__ == "($self, id, path)"


def test_borrow_conflicts_while_an_extraction_waits_on_a_fifo(tmp_path):
    path, data = small_image(tmp_path)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    archive = morv.DmgArchive.open(path)
    outcome = {}

    def extract():
        while True:
            try:
                archive.extract_partition_to(0, str(fifo))
                outcome["done"] = True
                return
            except RuntimeError as e:  # the main thread's probe held the archive at that moment
                if str(e) != "Already borrowed":
                    outcome["error"] = e
                    return
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                outcome["error"] = e
                return

    worker = threading.Thread(target=extract)
    worker.start()
    try:
        # The worker holds the archive exclusively while its open() of the FIFO waits for a reader, and
        # it keeps waiting until this thread opens the FIFO, so every probe below meets the borrow.
        deadline = time.monotonic() + 60
        while True:
            try:
                archive.stats
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                break
            assert time.monotonic() < deadline, "the extraction never started"
            time.sleep(0.001)
        for method, args in METHODS:
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                getattr(archive, method)(*args)
        # The borrow comes before conversion, and argument matching before the borrow.
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            archive.extract_partition("x")
        with pytest.raises(TypeError):
            archive.extract_partition()
        for probe in (lambda: archive.partitions, lambda: repr(archive)):
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                probe()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            archive.__exit__(None, None, None)
    finally:
        with open(fifo, "rb") as reader:
            received = reader.read()
        worker.join()
    assert outcome == {"done": True}
    assert received == data
    assert archive.extract_partition(0) == data
    archive.__exit__(None, None, None)


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_a_forked_child_can_still_extract(tmp_path):
    path, data = small_image(tmp_path)
    archive = morv.DmgArchive.open(path)
    assert archive.extract_partition(0) == data  # the pool is running before the fork
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            with morv.DmgArchive.open(path) as fresh:
                ok = archive.extract_partition(0) == data and fresh.extract_main_partition() == data
            code = 0 if ok else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0
    assert archive.extract_partition(0) == data


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o4755])
def test_a_replaced_file_keeps_its_permission_bits(tmp_path, mode):
    data = payload(100_000, seed=3)
    path = write(tmp_path, [dmg.partition_from_data(HFS_NAME, data)])
    target = tmp_path / "private.img"
    target.write_bytes(b"old")
    os.chmod(target, mode)
    before = target.stat()
    with morv.DmgArchive.open(path) as archive:
        archive.extract_partition_to(0, str(target))
    after = target.stat()
    assert stat.S_IMODE(after.st_mode) == mode
    assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)
    assert target.read_bytes() == sectors(data)


def test_a_folder_refusing_new_entries_gets_the_file_written_in_place(tmp_path):
    data = payload(100_000, seed=4)
    path = write(tmp_path, [dmg.partition_from_data(HFS_NAME, data)])
    folder = tmp_path / "locked"
    folder.mkdir()
    target = folder / "disk.img"
    target.write_bytes(b"old contents")
    inode = target.stat().st_ino
    # An unprivileged user meets a folder without write permission; root only one marked immutable.
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode != 0:
            pytest.skip("this filesystem cannot mark a folder immutable")
    else:
        folder.chmod(0o555)
    try:
        with morv.DmgArchive.open(path) as archive:
            archive.extract_partition_to(0, str(target))
        assert target.read_bytes() == sectors(data)
        assert target.stat().st_ino == inode
        assert os.listdir(folder) == ["disk.img"]
    finally:
        if os.geteuid() == 0:
            subprocess.run(["chattr", "-i", str(folder)], check=True)
        else:
            folder.chmod(0o755)


def immutable(folder: Path):
    """Makes `folder` refuse new entries while its files stay writable (root ignores a folder's mode)."""
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode != 0:
            pytest.skip("this filesystem cannot mark a folder immutable")
        return lambda: subprocess.run(["chattr", "-i", str(folder)], check=True)
    folder.chmod(0o555)
    return lambda: folder.chmod(0o755)


# Where the call is pointed (always out/t) and what it finds there: (links to make, as name -> link text;
# the file that holds the data, or None when it is written through; whether that file exists before).
TARGETS = {
    "plain file": ({}, "out/t", True),
    "link to a file": ({"out/t": "../real/f"}, "real/f", True),
    "link chain": ({"out/t": "t2", "out/t2": "{root}/real/f"}, "real/f", True),
    "dangling link": ({"out/t": "../real/f"}, "real/f", False),
    "link to /dev/null": ({"out/t": "/dev/null"}, None, False),
    "link to a FIFO": ({"out/t": "../real/fifo"}, None, False),
    "folder refusing new entries": ({}, "out/t", True),
    "link into a folder refusing new entries": ({"out/t": "../real/f"}, "real/f", True),
}


def damaged_images(tmp_path) -> tuple[bytes, dict[str, tuple[str, type]]]:
    """A 1 MiB partition that decodes, one whose last run does not, and one that misses its checksum:
    the damage is found only after most of the partition was decoded."""
    data = payload(1 << 20, seed=12)
    good = dmg.partition_from_data(HFS_NAME, data, chunk_size=64 * 1024)
    broken = dmg.partition_from_data(HFS_NAME, data, chunk_size=64 * 1024)
    last = broken.runs[-2]
    broken.runs[-2] = dmg.Run(dmg.ZLIB, last.sector_number, last.sector_count, b"\x78\x9c broken")
    mismatch = dmg.partition_from_data(HFS_NAME, data, chunk_size=64 * 1024, checksum=zlib.crc32(sectors(data)) ^ 1)
    return sectors(data), {
        "good": (write(tmp_path, [good], name="good.dmg"), None),
        "undecodable": (write(tmp_path, [broken], name="broken.dmg"), morv.IoError),
        "checksum mismatch": (write(tmp_path, [mismatch], name="mismatch.dmg"), morv.InvalidFormatError),
    }


@pytest.mark.parametrize("partition", ["good", "undecodable", "checksum mismatch"])
@pytest.mark.parametrize("kind", TARGETS)
def test_a_failed_to_file_call_keeps_the_old_bytes_and_success_keeps_the_links(tmp_path, kind, partition):
    expected, images = damaged_images(tmp_path)
    image, error = images[partition]
    links, holder, existed = TARGETS[kind]
    for folder in ("out", "real"):
        (tmp_path / folder).mkdir()
    if existed:
        (tmp_path / holder).write_bytes(b"old bytes")
        os.chmod(tmp_path / holder, 0o640)
    for name, text in links.items():
        os.symlink(text.format(root=tmp_path), tmp_path / name)
    if kind.endswith("FIFO"):
        os.mkfifo(tmp_path / "real" / "fifo")
    before = {f: sorted(os.listdir(tmp_path / f)) for f in ("out", "real")}
    inode = (tmp_path / holder).stat().st_ino if existed else None
    undo = immutable(tmp_path / ("real" if "link into" in kind else "out")) if "refusing" in kind else None

    received = {}
    reader = None
    if kind.endswith("FIFO"):
        def drain():
            with open(tmp_path / "real" / "fifo", "rb") as f:
                received["bytes"] = f.read()
        reader = threading.Thread(target=drain)
        reader.start()
    try:
        with morv.DmgArchive.open(image) as archive:
            if error is None:
                archive.extract_partition_to(0, str(tmp_path / "out" / "t"))
            else:
                with pytest.raises(error):
                    archive.extract_main_partition_to(str(tmp_path / "out" / "t"))
    finally:
        if reader:
            reader.join()
        if undo:
            undo()

    # The links are as they were, and no temporary file is left beside the target.
    for name, text in links.items():
        assert os.readlink(tmp_path / name) == text.format(root=tmp_path)
    after = {f: sorted(os.listdir(tmp_path / f)) for f in ("out", "real")}
    if holder and not existed and error is None:
        before["real"].append("f")
    assert after == before
    if kind.endswith("/dev/null"):
        assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    if kind.endswith("FIFO"):
        assert stat.S_ISFIFO((tmp_path / "real" / "fifo").stat().st_mode)
        if error is None:
            assert received["bytes"] == expected
        return
    if holder is None:
        return
    if error is None:
        assert (tmp_path / holder).read_bytes() == expected
        if existed:
            assert stat.S_IMODE((tmp_path / holder).stat().st_mode) == 0o640
    elif existed:
        assert (tmp_path / holder).read_bytes() == b"old bytes"
    else:
        assert not (tmp_path / holder).exists()
    if "refusing" in kind:
        assert (tmp_path / holder).stat().st_ino == inode
