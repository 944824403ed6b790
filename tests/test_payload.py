"""Archive, PbzxWriter and CpioBuilder from Python: payloads read back by Python's lzma, GNU cpio and bsdtar,
the class lifecycle, error mapping, and hostile payloads under a memory limit."""

from __future__ import annotations

import gc
import lzma
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import morv
from conftest import FIXTURES, limited_child_env, need_tool

PKG = FIXTURES / "pkg" / "out"


def pkg_fixture(rel: str) -> Path:
    return PKG / rel


def chunks_of(stream: bytes) -> list[tuple[int, bytes]]:
    """The (uncompressed size, data) chunks of a PBZX stream, walked without the library."""
    assert stream[:4] == b"pbzx"
    out, p = [], 12
    while len(stream) - p >= 16:
        u, c = struct.unpack(">QQ", stream[p:p + 16])
        p += 16
        out.append((u, stream[p:p + c]))
        p += c
    assert p == len(stream)
    return out


def decode_with_python_lzma(stream: bytes) -> bytes:
    """Chunk by chunk: equal sizes are stored, anything else is exactly one xz stream."""
    out = bytearray()
    for u, data in chunks_of(stream):
        if u == len(data):
            out += data
            continue
        d = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        piece = d.decompress(data)
        assert d.eof and not d.unused_data
        assert len(piece) == u
        out += piece
    return bytes(out)


def tree(root: Path) -> dict[str, tuple]:
    """Files (mode, content), directories and links below root, for comparing extractions."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(root))
            st = p.lstat()
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir",)
            else:
                out[rel] = ("file", stat.S_IMODE(st.st_mode), p.read_bytes())
    return out


# ---- PbzxWriter


@pytest.mark.parametrize(
    "calls, chunk_size, sizes",
    [
        ([b""], None, []),
        ([b"x"], None, [1]),
        ([b"a" * 68], None, [68]),
        ([bytes(range(256)) * 65536 + b"!"], None, [16 << 20, 1]),
        ([os.urandom(600), b"z" * 300], 256, [256, 256, 88, 256, 44]),
    ],
    ids=["empty", "one_byte", "a_times_68", "16MiB_plus_1", "chunk_256_two_calls"],
)
def test_writer_output_decodes_with_python_lzma_chunk_by_chunk(tmp_path, calls, chunk_size, sizes):
    path = tmp_path / "out.pbzx"
    w = morv.PbzxWriter(str(path), chunk_size=chunk_size)
    for data in calls:
        w.write_cpio(data)
    total = w.total_written
    w.finish()
    stream = path.read_bytes()
    assert stream[:12] == b"pbzx\0\0\0\0\1\0\0\0"
    assert total == len(stream)
    assert [u for u, _ in chunks_of(stream)] == sizes
    assert decode_with_python_lzma(stream) == b"".join(calls)
    with morv.Archive.open(str(path)) as a:
        assert a.cpio_data() == b"".join(calls)


def test_a_chunk_that_xz_does_not_shrink_is_stored(tmp_path):
    # At preset 6, 68 x "a" becomes an xz stream of exactly 68 bytes; readers take equal sizes as stored.
    assert len(lzma.compress(b"a" * 68, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=6)) == 68
    path = tmp_path / "a.pbzx"
    w = morv.PbzxWriter(str(path))
    w.write_cpio(b"a" * 68)
    w.finish()
    assert chunks_of(path.read_bytes()) == [(68, b"a" * 68)]


def test_writer_lifecycle(tmp_path):
    path = tmp_path / "w.pbzx"
    w = morv.PbzxWriter(str(path))
    assert repr(w) == "PbzxWriter(open)"
    assert path.read_bytes() == b""  # created at once, nothing written yet
    w.finish()
    assert path.read_bytes() == b"pbzx\0\0\0\0\1\0\0\0"
    assert repr(w) == "PbzxWriter(finished)"
    for call in (w.finish, lambda: w.write_cpio(b"x"), lambda: w.total_written):
        with pytest.raises(RuntimeError, match="^PbzxWriter already finished$"):
            call()
    # An argument of the wrong type is reported before the finished state.
    with pytest.raises(TypeError):
        w.write_cpio("not bytes")


def test_writer_dropped_without_a_call_truncates_the_file(tmp_path):
    path = tmp_path / "old"
    path.write_bytes(b"x" * 1000)
    w = morv.PbzxWriter(str(path))
    del w
    gc.collect()
    assert path.read_bytes() == b""


def test_writer_dropped_after_data_leaves_a_complete_stream(tmp_path):
    path = tmp_path / "p.pbzx"
    w = morv.PbzxWriter(str(path), chunk_size=100)
    w.write_cpio(b"payload " * 50)
    del w
    gc.collect()
    assert decode_with_python_lzma(path.read_bytes()) == b"payload " * 50


def test_compression_level_and_chunk_size_arguments(tmp_path):
    data = bytes(i % 251 for i in range(200_000))
    path = tmp_path / "l.pbzx"
    w = morv.PbzxWriter(str(path), compression_level=42)
    w.write_cpio(data)
    w.finish()
    [(_, chunk)] = chunks_of(path.read_bytes())
    assert chunk == lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=9)

    with pytest.raises(OverflowError):
        morv.PbzxWriter(str(tmp_path / "neg"), compression_level=-1)
    with pytest.raises(ValueError, match="^chunk_size must be at least 1$"):
        morv.PbzxWriter(str(tmp_path / "zero"), chunk_size=0)
    assert not (tmp_path / "zero").exists()


def test_writer_construction_failure_is_a_plain_io_error(tmp_path):
    with pytest.raises(morv.IoError) as info:
        morv.PbzxWriter(str(tmp_path / "missing" / "out.pbzx"))
    assert str(info.value) == "I/O error: No such file or directory (os error 2)"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_failed_write_stops_the_writer_and_a_failed_final_flush_is_unraisable():
    w = morv.PbzxWriter("/dev/full", chunk_size=1 << 20)
    with pytest.raises(morv.IoError, match="No space left on device"):
        w.write_cpio(os.urandom(3 << 20))  # more than the writer buffers
    with pytest.raises(morv.IoError, match="earlier write failed"):
        w.write_cpio(b"more")
    with pytest.raises(morv.IoError):
        w.finish()
    assert repr(w) == "PbzxWriter(finished)"

    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        w = morv.PbzxWriter("/dev/full")
        w.write_cpio(b"small, still buffered")
        del w
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert len(seen) == 1
    assert isinstance(seen[0], morv.IoError)
    assert "No space left on device" in str(seen[0])


# ---- CpioBuilder


def test_builder_layout_and_lifecycle():
    b = morv.CpioBuilder()
    assert b.len == 0
    assert repr(b) == "CpioBuilder(len=0)"
    b.add_file("a", b"hi")
    assert b.len == 116
    assert repr(b) == "CpioBuilder(len=116)"
    b.add_directory("d", mode=0o100700)
    data = b.finish()
    assert data[116 + 14:116 + 22] == b"000041C0"  # 0o40700: type from the method, permissions from the caller
    assert repr(b) == "CpioBuilder(finished)"
    for call in (b.finish, lambda: b.len, lambda: b.add_file("x", b"")):
        with pytest.raises(RuntimeError, match="^CpioBuilder already finished$"):
            call()
    assert len(morv.CpioBuilder().finish()) == 124
    with pytest.raises(TypeError):
        morv.CpioBuilder().add_file("a", b"x", mode=None)
    with pytest.raises(TypeError):
        morv.CpioBuilder().add_file("a", "text is not bytes")


def sample_archive() -> bytes:
    b = morv.CpioBuilder()
    b.add_directory("./usr")
    b.add_directory("./usr/bin", mode=0o700)
    b.add_file("./usr/bin/tool", b"#!/bin/sh\necho hi\n", mode=0o4755)
    b.add_file("./usr/private", b"secret", mode=0o600)
    b.add_file('./usr/odd "name" here', b"", mode=0o644)
    b.add_symlink("./usr/link", "bin/tool")
    return b.finish()


@pytest.mark.parametrize("tool", ["cpio", "bsdtar"])
def test_gnu_cpio_and_bsdtar_extract_builder_output_as_we_do(tmp_path, tool):
    need_tool(tool)
    (tmp_path / "a.cpio").write_bytes(sample_archive())
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    theirs.mkdir()
    stats = morv.Archive.from_cpio(sample_archive()).extract_all(str(ours))
    assert (stats.files, stats.dirs, stats.symlinks_skipped, stats.bytes) == (3, 2, 1, 24)
    command = ["cpio", "-idm", "--quiet"] if tool == "cpio" else ["bsdtar", "-xf", "-"]
    with open(tmp_path / "a.cpio", "rb") as f:
        subprocess.run(command, stdin=f, cwd=theirs, check=True)
    expected = tree(theirs)
    assert expected.pop("usr/link") == ("link", "bin/tool")
    assert tree(ours) == expected


def newc_length(name: str, data: bytes) -> int:
    """The bytes of one newc entry: header and name with its NUL, then the data, each padded to 4."""
    head = 110 + len(name.encode()) + 1
    return head + -head % 4 + len(data) + -len(data) % 4


def entry_set(kind: str) -> list[tuple]:
    """("dir" | "file" | "link", name, data or target, mode) in archive order."""
    if kind == "empty":
        return []
    if kind == "every padding":  # name lengths 1 to 4 against data lengths 0 to 4
        return [("file", "n" * n + str(d), bytes(range(d)), 0o644) for n in range(1, 5) for d in range(5)]
    if kind == "one file past the first step":
        return [("dir", ".", b"", 0o755), ("file", "./big", os.urandom(3 * (1 << 20) + 3), 0o600)]
    if kind == "many small entries":
        out = []
        for i in range(40):
            out.append(("dir", f"./d{i}", b"", 0o750))
            out += [("file", f"./d{i}/f{j}", os.urandom((i * 37 + j * 11) % 700), 0o644) for j in range(60)]
            out.append(("link", f"./d{i}/up", "../" + "x" * (i % 5), 0o777))
        return out
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["empty", "every padding", "one file past the first step", "many small entries"])
def test_builder_archives_are_what_bsdtar_and_cpio_read(tmp_path, kind):
    # The archive grows in steps while it is built and is handed over at its exact length: every entry
    # in place, the trailer last, nothing after it.
    entries = entry_set(kind)
    b = morv.CpioBuilder()
    for what, name, data, mode in entries:
        if what == "dir":
            b.add_directory(name, mode=mode)
        elif what == "file":
            b.add_file(name, data, mode=mode)
        else:
            b.add_symlink(name, data, mode=mode)
    archive = b.finish()
    lengths = [newc_length(name, data.encode() if isinstance(data, str) else data) for _, name, data, _ in entries]
    assert len(archive) == sum(lengths) + newc_length("TRAILER!!!", b"")
    assert archive[-124:-124 + 6] == b"070701" and archive[-14:] == b"TRAILER!!!\0\0\0\0"
    path = tmp_path / "a.cpio"
    path.write_bytes(archive)
    names = [name for _, name, _, _ in entries]
    for tool, listing in (("cpio", ["cpio", "-it", "--quiet"]), ("bsdtar", ["bsdtar", "-tf", "-"])):
        need_tool(tool)
        with path.open("rb") as f:
            listed = subprocess.run(listing, stdin=f, capture_output=True, text=True, check=True).stdout
        assert listed.splitlines() == names, tool
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["bsdtar", "-xf", str(path)], cwd=out, check=True)
    expected = {}
    for what, name, data, mode in entries:
        rel = os.path.normpath(name)
        if rel != ".":
            expected[rel] = ("dir",) if what == "dir" else ("link", data) if what == "link" else ("file", mode, data)
    assert tree(out) == expected


GROWTH_UNDER_A_LIMIT = """
import resource
import morv
huge, piece = bytes(96 << 20), bytes(8 << 20)
usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (usage + (64 << 20),) * 2)

def outcome(call):
    try:
        result = call()
    except (MemoryError, RuntimeError) as e:
        return f"{type(e).__name__}: {e}"
    return f"{len(result)} bytes" if isinstance(result, bytes) else "ok"

# An entry that cannot get its room is refused and the builder goes on.
b = morv.CpioBuilder()
print(outcome(lambda: b.add_file("huge", huge)))
print(outcome(lambda: b.add_file("small", b"x")), outcome(b.finish))
# Growing in place fails only once the archive holds entries; they are lost, and the builder says so.
b = morv.CpioBuilder()
for _ in range(16):
    failed = outcome(lambda: b.add_file("piece", piece))
    if failed != "ok":
        break
print(failed)
print(b.len)
for call in (lambda: b.add_directory("d"), b.finish, b.finish):
    print(outcome(call))
"""


def test_builder_growth_failures_under_a_memory_limit():
    r = subprocess.run([sys.executable, "-c", GROWTH_UNDER_A_LIMIT], env=limited_child_env(), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lost = "MemoryError: the cpio archive was lost when there was no memory to enlarge it; start a new CpioBuilder"
    assert r.stdout.splitlines() == [
        "MemoryError: cpio archive of 100663412 bytes does not fit in memory",
        "ok 244 bytes",
        lost,
        "0",
        lost,
        lost,
        "RuntimeError: CpioBuilder already finished",
    ]


def test_builder_output_lists_back(tmp_path):
    entries = morv.Archive.from_cpio(sample_archive()).list()
    assert [e.path for e in entries] == ["./usr", "./usr/bin", "./usr/bin/tool", "./usr/private",
                                         './usr/odd "name" here', "./usr/link"]
    tool, odd, link = entries[2], entries[4], entries[5]
    assert (tool.mode, tool.size, tool.uid, tool.gid, tool.mtime) == (0o104755, 18, 0, 0, 0)
    assert link.is_symlink and link.link_target == "bin/tool" and not link.is_dir
    assert entries[0].is_dir and entries[0].link_target is None
    assert repr(odd) == 'FileEntry(path="./usr/odd \\"name\\" here", kind="file", size=0)'
    assert repr(entries[0]) == 'FileEntry(path="./usr", kind="dir", size=0)'
    assert repr(link) == 'FileEntry(path="./usr/link", kind="symlink", size=8)'
    with pytest.raises(AttributeError):
        tool.size = 1


# ---- Archive


def test_archive_from_empty_cpio(tmp_path):
    a = morv.Archive.from_cpio(b"")
    assert a.list() == []
    assert a.decompressed_size == 0
    assert repr(a) == "Archive(size=0)"
    stats = a.extract_all(str(tmp_path / "made"))
    assert (stats.files, stats.dirs, stats.symlinks_skipped, stats.bytes) == (0, 0, 0, 0)
    assert repr(stats) == "ExtractStats(files=0, dirs=0, symlinks_skipped=0, bytes=0)"
    assert (tmp_path / "made").is_dir()
    with pytest.raises(AttributeError):
        stats.files = 3
    assert morv.ExtractStats.__doc__ == "Statistics returned after extraction."


def test_archive_lifecycle():
    a = morv.Archive.from_cpio(sample_archive())
    with a as inside:
        assert inside is a
        assert a.extract_file("./usr/private") == b"secret"
    assert repr(a) == "Archive(closed)"
    for call in (a.list, a.cpio_data, lambda: a.decompressed_size, lambda: a.extract_file("x"),
                 lambda: a.extract_all("/nonexistent"), lambda: a.extract_path("/", "/nonexistent")):
        with pytest.raises(RuntimeError, match="^Archive is closed$"):
            call()
    assert a.__exit__() is False  # harmless when already closed
    with pytest.raises(TypeError):
        a.extract_file(b"bytes path")  # conversion comes before the closed check
    with pytest.raises(TypeError):
        morv.Archive()


def test_errors_reach_python_as_the_mapped_exceptions(tmp_path):
    with pytest.raises(morv.IoError) as info:
        morv.Archive.open(str(tmp_path / "missing.pbzx"))
    assert str(info.value) == "PBZX error: I/O error: No such file or directory (os error 2)"
    a = morv.Archive.from_cpio(sample_archive())
    with pytest.raises(morv.FileNotFoundError) as info:
        a.extract_file("usr/private")  # stored as ./usr/private
    assert str(info.value) == "PBZX error: File not found: usr/private"
    with pytest.raises(morv.InvalidFormatError, match=r"^PBZX error: Invalid path: '\./usr' is a directory$"):
        a.extract_file("./usr")
    (tmp_path / "zip.pbzx").write_bytes(b"PK\3\4" + bytes(8))
    with pytest.raises(morv.InvalidFormatError, match=r"expected 'pbzx', got \[80, 75, 3, 4\]"):
        morv.Archive.open(str(tmp_path / "zip.pbzx"))
    b = morv.CpioBuilder()
    b.add_file("./ok", b"ok")
    b.add_file("./a/../../x", b"x")
    with pytest.raises(morv.InvalidFormatError) as info:
        morv.Archive.from_cpio(b.finish()).extract_all(str(tmp_path / "d"))
    assert str(info.value) == "PBZX error: Invalid path: Path traversal detected: a/../../x"
    assert (tmp_path / "d" / "ok").read_bytes() == b"ok"
    assert not (tmp_path / "x").exists()


def gnu_cpio(tmp_path, fmt: str, files: dict[str, bytes]) -> bytes:
    need_tool("cpio")
    src = tmp_path / f"src-{fmt}"
    for name, data in files.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(data)
    listing = "".join(f"{name}\n" for name in files)
    return subprocess.run(["cpio", "-o", "-H", fmt], input=listing.encode(), cwd=src, capture_output=True,
                          check=True).stdout


NOT_CPIO = "PBZX error: Invalid CPIO archive: Not a cpio archive: it starts with "


@pytest.mark.parametrize("data,message", [
    (b"just some text\n", NOT_CPIO + '"just s"'),
    (b"\x89PNG\r\n\x1a\n" + bytes(64), NOT_CPIO + '"\ufffdPNG\\r\\n"'),
    (bytes(1 << 20), NOT_CPIO + '"\\0\\0\\0\\0\\0\\0"'),
    (b"07070", NOT_CPIO + '"07070"'),
    ("bin", "PBZX error: Invalid CPIO archive: Not a cpio archive this reader knows: the old binary format (magic "
            "0o070707 as a little-endian 16-bit word); only the odc and newc formats are read"),
], ids=["text", "png", "zeros", "short", "gnu-cpio-binary"])
def test_bytes_that_are_not_cpio_are_refused_on_every_road(tmp_path, data, message):
    if data == "bin":
        data = gnu_cpio(tmp_path, "bin", {"a": b"hello\n"})  # x86: the little-endian word
    payload = tmp_path / "payload.pbzx"
    w = morv.PbzxWriter(str(payload))
    w.write_cpio(data)
    w.finish()
    for archive in (morv.Archive.from_cpio(data), morv.Archive.open(str(payload))):
        for call in (archive.list, lambda: archive.extract_file("a"), lambda: archive.extract_all(str(tmp_path / "d"))):
            with pytest.raises(morv.InvalidFormatError) as info:
                call()
            assert str(info.value) == message
    assert os.listdir(tmp_path / "d") == []
    assert morv.Archive.from_cpio(b"").list() == []


def test_crc_archives_are_checked_against_their_sums(tmp_path):
    files = {"d/a": b"hello\n" * 100, "d/b": bytes(range(256))}
    data = gnu_cpio(tmp_path, "crc", files)
    assert data[:6] == b"070702"
    a = morv.Archive.from_cpio(data)
    assert [(e.path, e.size) for e in a.list()] == [(n, len(b)) for n, b in files.items()]
    a.extract_all(str(tmp_path / "ours"))
    assert {n: (tmp_path / "ours" / n).read_bytes() for n in files} == files
    # One byte of d/b changed, its length kept: GNU cpio reports the checksum error, as we do.
    damaged = bytearray(data)
    damaged[data.index(bytes(range(256))) + 10] ^= 0x01
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    r = subprocess.run(["cpio", "-i", "-d"], input=bytes(damaged), cwd=theirs, capture_output=True)
    assert b"checksum error" in r.stderr
    message = "PBZX error: Corrupted data: data sums to 0x00007f81, not its check field 0x00007f80: d/b"
    for call in (morv.Archive.from_cpio(bytes(damaged)).list,
                 lambda: morv.Archive.from_cpio(bytes(damaged)).extract_all(str(tmp_path / "again"))):
        with pytest.raises(morv.InvalidFormatError) as info:
            call()
        assert str(info.value) == message
    assert not (tmp_path / "again" / "d" / "b").exists()


def test_extract_path_strips_the_base(tmp_path):
    a = morv.Archive.from_cpio(sample_archive())
    stats = a.extract_path("usr/bin", str(tmp_path / "bin"))
    assert sorted(os.listdir(tmp_path / "bin")) == ["tool"]
    assert stat.S_IMODE((tmp_path / "bin" / "tool").stat().st_mode) == 0o4755
    assert (stats.files, stats.dirs) == (1, 1)  # ./usr/bin itself counts, uncreated


def test_fixture_payloads_match_bsdtar(tmp_path):
    payload = pkg_fixture("pbzx/payload-apple.pbzx")
    cpio = pkg_fixture("cpio/bsd-odc.cpio")
    bsdtar = need_tool("bsdtar")
    with morv.Archive.open(str(payload)) as a:
        assert a.cpio_data() == cpio.read_bytes()
        names = subprocess.run([bsdtar, "-tf", str(cpio)], capture_output=True, text=True, check=True).stdout
        assert [e.path for e in a.list()] == names.splitlines()
        a.extract_all(str(tmp_path / "ours"))
    (tmp_path / "ref").mkdir()
    subprocess.run([bsdtar, "-xf", str(cpio), "-C", str(tmp_path / "ref")], check=True)
    expected = {k: v for k, v in tree(tmp_path / "ref").items() if v[0] != "link"}
    assert tree(tmp_path / "ours") == expected


def test_value_classes_without_a_maker_are_registered():
    for cls, props in [
        (morv.ChunkInfo, ["index", "offset", "compressed_size", "uncompressed_size", "is_compressed",
                          "compression_ratio"]),
        (morv.ArchiveStats, ["chunk_count", "compressed_size", "uncompressed_size", "file_count", "directory_count",
                             "total_file_size", "compression_ratio", "space_savings"]),
    ]:
        assert cls.__name__ in morv.__all__
        for p in props:
            assert isinstance(getattr(cls, p), type(morv.ExtractStats.files))
        with pytest.raises(TypeError):
            cls()


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None, reason="needs root and setpriv")
def test_an_unprivileged_user_extracts_twice_over_read_only_files():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c"]
    probe = subprocess.run(as_nobody + ["import morv"], env=env, cwd="/", capture_output=True)
    if probe.returncode != 0:
        pytest.skip("this interpreter or the module cannot be loaded by an unprivileged user here")
    work = Path(tempfile.mkdtemp(prefix="morv-nobody-"))  # pytest's own folders are closed to other users
    try:
        work.chmod(0o777)
        for name, content in (("one", b"v1"), ("two", b"v2")):
            b = morv.CpioBuilder()
            b.add_file("./ro", content, mode=0o444)
            (work / f"{name}.cpio").write_bytes(b.finish())
        script = textwrap.dedent(f"""
            import morv
            for name in ("one", "two"):
                data = open("{work}/" + name + ".cpio", "rb").read()
                morv.Archive.from_cpio(data).extract_all("{work}/dest")
        """)
        subprocess.run(as_nobody + [script], env=env, cwd="/", check=True)
        assert (work / "dest" / "ro").read_bytes() == b"v2"
    finally:
        shutil.rmtree(work)


# ---- hostile payloads, each in a child process with a memory limit

LIMITED = """
import resource, sys
import morv
usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
limit = usage + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
kind, path, dest = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    if kind == "pbzx":
        morv.Archive.open(path)
    else:
        a = morv.Archive.from_cpio(open(path, "rb").read())
        a.list() if kind == "list" else a.extract_all(dest)
except morv.MorvError as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("no error")
"""


@pytest.mark.parametrize(
    "kind, fixture, expected",
    [
        ("pbzx", "hostile/pbzx-xz-bomb.pbzx",
         "InvalidFormatError: PBZX error: Invalid chunk at offset 28: Decompressed size mismatch: "
         "expected 10, got more than 10"),
        ("pbzx", "hostile/pbzx-huge-chunk.pbzx", "IoError: PBZX error: I/O error: failed to fill whole buffer"),
        ("list", "hostile/newc-huge-filesize.cpio", "IoError: PBZX error: I/O error: failed to fill whole buffer"),
        ("list", "hostile/newc-huge-namesize.cpio", "IoError: PBZX error: I/O error: failed to fill whole buffer"),
        ("extract", "hostile/newc-huge-filesize.cpio", "IoError: PBZX error: I/O error: a: failed to fill whole buffer"),
        ("extract", "cpio/odc-4g-declared.cpio", "IoError: PBZX error: I/O error: ./big: failed to fill whole buffer"),
        ("extract", "hostile/newc-name-traversal.cpio",
         "InvalidFormatError: PBZX error: Invalid path: Path traversal detected: a/../../escaped"),
        ("extract", "hostile/newc-name-nul.cpio",
         'InvalidFormatError: PBZX error: Invalid path: Path contains a NUL character: "..\\0"'),
    ],
)
def test_hostile_payloads_fail_cleanly_under_a_memory_limit(tmp_path, kind, fixture, expected):
    path = pkg_fixture(fixture)
    box = tmp_path / "box"
    box.mkdir()
    r = subprocess.run([sys.executable, "-c", LIMITED, kind, str(path), str(box / "dest")], env=limited_child_env(),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expected
    assert os.listdir(box) in ([], ["dest"])  # nothing beside the destination
