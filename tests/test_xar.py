"""XarArchive over the XAR archives and installer packages of the test fixtures, compared with bsdtar, plus
small archives written here for the cases real writers do not produce; the PkgReader class surface."""

import os
import re
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

import morv
from conftest import limited_child_env, need_tool

# Every shared archive that bsdtar reads as its writer meant (py-gzip-member, py-header64 and
# py-name-after-children it does not; the C++ suite covers them), with the entries whose encoding is refused.
SHARED = {
    "pkg/out/xar/bsdtar-none.xar": {},
    "pkg/out/xar/bsdtar-gzip.xar": {},
    "pkg/out/xar/bsdtar-gzip-nocksum.xar": {},
    "pkg/out/xar/bsdtar-bzip2.xar": {p: "application/x-bzip2 (bzip2 not enabled)"
                                     for p in ("dir/hard.txt", "dir/a.txt", "dir/sub/b.txt")},
    "pkg/out/xar/bsdtar-xz.xar": {p: "application/x-xz" for p in ("dir/hard.txt", "dir/a.txt", "dir/sub/b.txt")},
    "pkg/out/xar/py-dir-ea.xar": {},
    "pkg/out/pkg/product.pkg": {},
    "pkg/out/pkg/flat.pkg": {},
    "pkg/out/pkg/product-bsdtar-gzip.pkg": {},
    "pkg/out/pkg/flat-bsdtar-none.pkg": {},
    "pkg/goxar-payload.xar": {},
    "pkg/fruitsu-hello-gz.xar": {},
    "pkg/fruitsu-hello-std.xar": {},
}


def write_xar(path, toc, heap=b"", header_size=28):
    """A XAR file around a literal table-of-contents document (text; lone surrogates stand for the bytes
    that are not UTF-8) and heap (bytes)."""
    document = toc.encode("utf-8", "surrogateescape")
    ctoc = zlib.compress(document, 9)
    header = struct.pack(">4sHHQQI", b"xar!", header_size, 1, len(ctoc), len(document), 0)
    path.write_bytes(header.ljust(max(28, header_size), b"\0") + ctoc + heap)
    return str(path)


def entry(name, offset, length, size=None, encoding="application/octet-stream", kind="file", children=""):
    size = length if size is None else size
    return (f"<file id='1'><name>{name}</name><type>{kind}</type><data><offset>{offset}</offset>"
            f"<length>{length}</length><size>{size}</size><encoding style='{encoding}'/></data>{children}</file>")


def directory(name, children=""):
    return f"<file id='2'><name>{name}</name><type>directory</type>{children}</file>"


def toc(files):
    return f"<?xml version='1.0'?><xar><toc>{files}</toc></xar>"


def bsdtar_listing(path):
    """{path: (kind letter, size, hard-link target or None)} from `bsdtar -tvf` and `bsdtar -tf`, line by line."""
    verbose = subprocess.run(["bsdtar", "-tvf", path], capture_output=True, text=True, check=True).stdout
    names = subprocess.run(["bsdtar", "-tf", path], capture_output=True, text=True, check=True).stdout
    out = {}
    for line, name in zip(verbose.splitlines(), names.splitlines(), strict=True):
        fields = line.split()
        _, link, target = line.partition(" link to ")
        out[name] = (fields[0][0], int(fields[4]), target if link else None)
    return out


def tree(root):
    """{relative path: "d" or the file's bytes or "l"} below root, without following links."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = "l"
            elif os.path.isdir(full):
                out[rel] = "d"
            else:
                with open(full, "rb") as f:
                    out[rel] = f.read()
    return out


def link_groups(root, files):
    """The sorted names of each regular file in `files` (a tree() result) below root, grouped by inode."""
    by_inode = {}
    for p, v in files.items():
        if v not in ("d", "l"):
            st = os.lstat(os.path.join(root, p))
            by_inode.setdefault((st.st_dev, st.st_ino), []).append(p)
    return sorted(sorted(names) for names in by_inode.values())


@pytest.mark.parametrize("name", SHARED)
def test_listing_and_bytes_match_bsdtar(fixtures, name):
    need_tool("bsdtar")
    path = str(fixtures / name)
    listed = bsdtar_listing(path)
    # bsdtar lists a hard link without data (size 0, "link to" its original); here it carries the
    # original's data, and bsdtar -xO prints the original's bytes for the original only.
    expected = {p: (kind, listed[target][1] if target else size) for p, (kind, size, target) in listed.items()}
    source = {p: target or p for p, (_, _, target) in listed.items()}
    with morv.XarArchive.open(path) as xar:
        files = xar.files
        kinds = {"file": "-", "directory": "d", "symlink": "l"}
        assert {f.path: (kinds[f.file_type], f.size or 0) for f in files} == expected
        assert len(files) == len(expected)
        for index, f in enumerate(files):
            assert f.name == f.path.rsplit("/", 1)[-1]
            if f.file_type != "file" or f.size is None:
                continue
            if f.path in SHARED[name]:
                with pytest.raises(morv.UnsupportedError, match=rf"^XAR error: unsupported encoding: "
                                                                 rf"{re.escape(SHARED[name][f.path])}$"):
                    xar.read_file(index)
                continue
            want = subprocess.run(["bsdtar", "-xOf", path, source[f.path]], capture_output=True, check=True).stdout
            assert xar.read_file(index) == want, f.path


@pytest.mark.parametrize("name", [n for n, refused in SHARED.items() if not refused])
def test_extraction_matches_bsdtar(fixtures, tmp_path, name):
    need_tool("bsdtar")
    path = str(fixtures / name)
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    subprocess.run(["bsdtar", "--no-xattrs", "-xf", path, "-C", str(theirs)], check=True)
    with morv.XarArchive.open(path) as xar:
        stats = xar.extract_all(str(tmp_path / "ours"))
        base = next((f.path for f in xar.files if f.file_type == "directory" and "/" not in f.path), None)
        if base:
            sub = xar.extract_path(base, str(tmp_path / "sub"))
    expected = tree(theirs)
    links = [p for p, v in expected.items() if v == "l"]
    for p in links:
        del expected[p]
    assert tree(tmp_path / "ours") == expected
    assert stats.symlinks_skipped == len(links)
    assert stats.files == sum(1 for v in expected.values() if v != "d")
    assert stats.dirs == sum(1 for v in expected.values() if v == "d")
    # Hard links are links, as bsdtar makes them, and their bytes are written once.
    groups = link_groups(tmp_path / "ours", expected)
    assert groups == link_groups(theirs, expected)
    assert stats.bytes == sum(len(expected[names[0]]) for names in groups)
    assert repr(stats) == (f"ExtractStats(files={stats.files}, dirs={stats.dirs}, "
                           f"symlinks_skipped={stats.symlinks_skipped}, bytes={stats.bytes})")
    if base:
        # The same bytes below a base, hard links included.
        inside = {p.removeprefix(base + "/"): v for p, v in expected.items() if p.startswith(base + "/")}
        assert tree(tmp_path / "sub") == inside
        assert sub.files == sum(1 for v in inside.values() if v != "d")


def test_extract_all_and_extract_path_of_the_root_agree(fixtures, tmp_path):
    path = str(fixtures / "pkg/out/pkg/product.pkg")
    with morv.XarArchive.open(path) as xar:
        a = xar.extract_all(str(tmp_path / "a"))
        b = xar.extract_path("/", str(tmp_path / "b"))
        sub = xar.extract_path("/A.pkg/", str(tmp_path / "sub"))
        payload = xar.read_file(next(i for i, f in enumerate(xar.files) if f.path == "A.pkg/Payload"))
    assert (a.files, a.dirs, a.symlinks_skipped, a.bytes) == (b.files, b.dirs, b.symlinks_skipped, b.bytes)
    assert tree(tmp_path / "a") == tree(tmp_path / "b")
    # The base is stripped; the base directory itself counts but is not created.
    assert sorted(tree(tmp_path / "sub")) == ["Bom", "PackageInfo", "Payload"]
    assert (sub.files, sub.dirs) == (3, 1)
    assert (tmp_path / "sub" / "Payload").read_bytes() == payload
    assert payload[:4] == b"pbzx"


def test_find_trims_slashes_and_returns_none_for_missing(fixtures):
    with morv.XarArchive.open(str(fixtures / "pkg/out/pkg/flat.pkg")) as xar:
        a, b = xar.find("/Payload/"), xar.find("Payload")
        assert a is not b
        fields = ("id", "name", "path", "file_type", "size", "compressed_size")
        assert [getattr(a, f) for f in fields] == [getattr(b, f) for f in fields]
        assert a.path == "Payload" and a.file_type == "file"
        assert xar.find("payload") is None
        assert xar.find("nothing/here") is None


def test_post_order_and_xar_file_values(tmp_path):
    path = write_xar(tmp_path / "t.xar", toc(directory("a", entry("b", 0, 3, 10)) + "<file><name>q\"</name></file>"),
                     b"abc")
    with morv.XarArchive.open(path) as xar:
        assert repr(xar) == "XarArchive(files=3)"
        b, a, q = xar.files
        assert (b.path, a.path) == ("a/b", "a")
        assert (b.size, b.compressed_size, b.id) == (10, 3, 1)
        assert (a.size, a.compressed_size, a.file_type, a.id) == (None, None, "directory", 2)
        assert repr(b) == 'XarFile(name="b", path="a/b", type="file")'
        assert repr(q) == 'XarFile(name="q\\"", path="q\\"", type="file")'
        # A stored entry must hold exactly its declared size.
        with pytest.raises(morv.DecompressionError, match='^XAR error: decompression failed: stores 3 bytes, '
                                                          'not its declared size of 10: a/b$'):
            xar.read_file(0)
        assert xar.read_file(1) == b"" and xar.read_file(2) == b""
        with pytest.raises(AttributeError):
            b.size = 1
        with pytest.raises(TypeError):
            type(b)()


def test_read_file_index_checks(tmp_path):
    with morv.XarArchive.open(write_xar(tmp_path / "empty.xar", toc(""))) as xar:
        assert xar.files == []
        with pytest.raises(IndexError, match=r"^file index 0 out of range$"):
            xar.read_file(0)
        with pytest.raises(IndexError, match=r"^file index 18446744073709551615 out of range$"):
            xar.read_file(2**64 - 1)
        with pytest.raises(OverflowError):
            xar.read_file(-1)
        with pytest.raises(OverflowError):
            xar.read_file(2**64)
        with pytest.raises(TypeError, match="index"):
            xar.read_file("0")
        with pytest.raises(TypeError, match="path"):
            xar.find(b"Payload")


ERRORS = [
    # (case, exception, message)
    ("missing file", morv.IoError, "I/O error: No such file or directory (os error 2)"),
    ("bad magic", morv.InvalidFormatError, "XAR error: invalid XAR magic: 0x41424344 (expected 0x78617221)"),
    ("short", morv.IoError, "XAR error: I/O error: failed to fill whole buffer"),
    ("bad xml", morv.InvalidFormatError, "XAR error: XML parse error: XML error: "),
    ("short header size", morv.InvalidFormatError,
     "XAR error: invalid XAR header: header size 27 is smaller than the 28 fixed bytes"),
]


@pytest.mark.parametrize("case,exc,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_open_failures(tmp_path, case, exc, message):
    path = tmp_path / "x.xar"
    if case == "bad magic":
        path.write_bytes(b"ABCD" + bytes(40))
    elif case == "short":
        path.write_bytes(b"xar")
    elif case == "bad xml":
        write_xar(path, "<xar><toc><file></toc></xar>")
    elif case == "short header size":
        write_xar(path, toc(""), header_size=27)
    with pytest.raises(exc) as info:
        morv.XarArchive.open(str(path))
    assert str(info.value).startswith(message)


def test_entry_failures_map_to_their_exceptions(fixtures, tmp_path):
    with morv.XarArchive.open(str(fixtures / "pkg/out/xar/bsdtar-bzip2.xar")) as xar:
        index = next(i for i, f in enumerate(xar.files) if f.path == "dir/sub/b.txt")
        with pytest.raises(morv.UnsupportedError, match=r"^XAR error: unsupported encoding: application/x-bzip2 "
                                                         r"\(bzip2 not enabled\)$"):
            xar.read_file(index)
    path = write_xar(tmp_path / "z.xar", toc(entry("z", 0, 5, encoding="application/zlib")), b"nope!")
    with morv.XarArchive.open(path) as xar:
        with pytest.raises(morv.DecompressionError, match=r"^XAR error: decompression failed: zlib: "):
            xar.read_file(0)
        with pytest.raises(morv.DecompressionError):
            xar.extract_all(str(tmp_path / "out"))
        # The object stays open and usable after a failure, including a lock-released one.
        assert len(xar.files) == 1


def typed(name, kind, fid=1, link=None):
    link = f" link='{link}'" if link else ""
    return f"<file id='{fid}'><name>{name}</name><type{link}>{kind}</type></file>"


BOMB = zlib.compress(bytes(1 << 20), 9)  # 1 MiB of zeros in about 1 KiB

# Archives no sound writer makes, each with the file that used to be written wrongly: (case, files of
# the table of contents, heap, header size, where it fails and how, the tree extract_all leaves).
CRAFTED = [
    ("hard link after its original",
     "<file id='3'><name>orig</name><type link='original'>hardlink</type><data><offset>0</offset><length>4</length>"
     "<size>4</size></data></file>" + directory("d", typed("link", "hardlink", 4, 3)),
     b"data", 28, None, {"orig": b"data", "d": "d", "d/link": b"data"}),
    ("hard link to a missing id", entry("orig", 0, 4) + typed("link", "hardlink", 4, 9), b"data", 28,
     ("open", morv.InvalidFormatError, 'invalid table of contents: hard link "link" names id 9, which no entry has'),
     None),
    ("chain of hard links",
     entry("orig", 0, 4) + typed("a", "hardlink", 4, 1) + typed("b", "hardlink", 5, 4), b"data", 28,
     ("open", morv.InvalidFormatError,
      'invalid table of contents: hard link "b" names id 4, which is itself a link to another entry'), None),
    ("fifo, devices and socket are not written",
     entry("f", 0, 1) + typed("p", "fifo") + typed("c", "character special") + typed("b", "block special")
     + typed("s", "socket"), b"x", 28, None, {"f": b"x"}),
    ("name that is only a NUL reference", entry("&#0;", 0, 1), b"x", 28,
     ("open", morv.InvalidFormatError, 'invalid table of contents: entry name "&#0;" holds U+0000'), None),
    ("name holding a NUL reference", directory("d", entry("a&#0;b", 0, 1)), b"x", 28,
     ("open", morv.InvalidFormatError, 'invalid table of contents: entry name "a&#0;b" in "d" holds U+0000'), None),
    ("Latin-1 name", entry("caf\udce9", 0, 1), b"x", 28,
     ("open", morv.InvalidFormatError, 'invalid table of contents: entry name "caf\ufffd" is not valid UTF-8'), None),
    ("empty name", directory("d", entry("", 0, 1)), b"x", 28,
     ("open", morv.InvalidFormatError, 'invalid table of contents: entry name "" in "d" is empty'), None),
    ("size that is not a number", entry("a", 0, 1, "-1"), b"x", 28,
     ("open", morv.InvalidFormatError,
      'invalid table of contents: entry "a" has a data size of "-1", which is not a decimal number below 2^64'), None),
    ("offset past 2^64", entry("a", 2**64, 1), b"x", 28,
     ("open", morv.InvalidFormatError, 'invalid table of contents: entry "a" has a data offset of "18446744073709551616", '
      'which is not a decimal number below 2^64'), None),
    ("hard link without its link attribute", entry("a", 0, 1) + typed("l", "hardlink", 4), b"x", 28,
     ("open", morv.InvalidFormatError, 'invalid table of contents: hard link "l" has no link attribute naming '
      '"original" or the entry it shares data with'), None),
    # A coalesced heap stores equal contents once; ranges that only partly overlap come from no writer.
    ("two entries of one heap range", entry("a", 0, 4) + entry("b", 0, 4), b"data", 28, None,
     {"a": b"data", "b": b"data"}),
    ("heap ranges that overlap", entry("a", 0, 4) + entry("b", 2, 2), b"data", 28,
     ("open", morv.InvalidFormatError, 'invalid table of contents: heap range of "a" (offset 0, length 4) overlaps '
      'that of "b" (offset 2, length 2)'), None),
    ("header size below the fixed fields", entry("f", 0, 4), b"data", 20,
     ("open", morv.InvalidFormatError, "invalid XAR header: header size 20 is smaller than the 28 fixed bytes"), None),
    ("zlib entry decoding past its declared size", entry("bomb", 0, len(BOMB), 10, "application/zlib"), BOMB, 28,
     ("extract", morv.DecompressionError,
      'decompression failed: zlib: decodes to more than its declared size of 10 bytes: bomb'), {}),
    ("gzip-labelled entry decoding short of its declared size",
     entry("short", 0, len(zlib.compress(b"hello")), 100, "application/x-gzip"), zlib.compress(b"hello"), 28,
     ("extract", morv.DecompressionError,
      'decompression failed: gzip: decodes to 5 bytes, not its declared size of 100: short'), None),
    ("stored entry shorter than its declared size", entry("s", 0, 3, 1000), b"abc", 28,
     ("extract", morv.DecompressionError, 'decompression failed: stores 3 bytes, not its declared size of 1000: s'),
     None),
    # The refused entry's file was left behind empty; what sorted before it stays.
    ("bzip2 entry between stored ones",
     entry("a", 0, 1) + entry("b", 1, 4, encoding="application/x-bzip2") + entry("c", 5, 1), b"xBZh9y", 28,
     ("extract", morv.UnsupportedError, "unsupported encoding: b: application/x-bzip2 (bzip2 not enabled)"),
     {"a": b"x"}),
]


@pytest.mark.parametrize("case,files,heap,header_size,error,after", CRAFTED, ids=[c[0] for c in CRAFTED])
def test_crafted_archives_write_nothing_wrong(tmp_path, case, files, heap, header_size, error, after):
    path = write_xar(tmp_path / "c.xar", toc(files), heap, header_size)
    out = tmp_path / "out"
    where, exc, message = error or (None, None, None)
    if where == "open":
        with pytest.raises(exc) as info:
            morv.XarArchive.open(str(path))
        assert str(info.value) == "XAR error: " + message
        assert not out.exists()
        return
    with morv.XarArchive.open(str(path)) as xar:
        if where == "extract":
            with pytest.raises(exc) as info:
                xar.extract_all(str(out))
            assert str(info.value) == "XAR error: " + message
            # read_file refuses the same entry.
            failing = []
            for i, f in enumerate(xar.files):
                try:
                    xar.read_file(i)
                except exc:
                    failing.append(f.path)
            assert len(failing) == 1 and failing[0] in message
        else:
            stats = xar.extract_all(str(out))
            assert stats.files == sum(1 for v in after.values() if v != "d")
            # A file with several names is written once.
            assert stats.bytes == sum(len(after[names[0]]) for names in link_groups(out, after))
            for i, f in enumerate(xar.files):
                if f.file_type == "file":
                    assert xar.read_file(i) == after[f.path]
                elif f.file_type == "special":
                    assert xar.read_file(i) == b""
    if after is not None:
        assert tree(out) == after


def test_names_keep_their_white_space_as_bsdtar_reads_them(tmp_path):
    # A name is the whole text of its element. bsdtar skips the blank name and CDATA, which are names here.
    names = [" lead.txt", "a.txt", " a.txt", "tab\t end ", "x<!-- c -->y", "   ", "<![CDATA[c&d]]>"]
    expected = [" lead.txt", "a.txt", " a.txt", "tab\t end ", "xy", "   ", "c&d"]
    heap = b"".join(bytes([65 + i]) * (i + 1) for i in range(len(names)))
    offsets = [sum(range(1, i + 1)) for i in range(len(names))]
    files = "".join(entry(n, off, i + 1) for i, (n, off) in enumerate(zip(names, offsets)))
    path = write_xar(tmp_path / "names.xar", toc(files), heap)
    out = tmp_path / "out"
    with morv.XarArchive.open(path) as xar:
        assert [f.path for f in xar.files] == expected
        stats = xar.extract_all(str(out))
    want = {n: bytes([65 + i]) * (i + 1) for i, n in enumerate(expected)}
    assert stats.files == len(names) and tree(out) == want
    need_tool("bsdtar")
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    subprocess.run(["bsdtar", "-xf", path, "-C", str(theirs)], capture_output=True)
    assert tree(theirs) == {n: want[n] for n in expected[:5]}


def test_traversal_fails_after_what_sorted_before_it(tmp_path):
    heap = b"1z"
    path = write_xar(tmp_path / "t.xar", toc(entry("first", 0, 1) + directory("d", entry("..", 1, 1))), heap)
    with morv.XarArchive.open(path) as xar:
        with pytest.raises(morv.InvalidFormatError) as info:
            xar.extract_all(str(tmp_path / "out"))
        assert str(info.value) == "XAR error: invalid path: path traversal detected: d/.."
        assert tree(tmp_path / "out") == {"d": "d"}
        assert not (tmp_path / "z").exists()


def test_closed_object(fixtures):
    xar = morv.XarArchive.open(str(fixtures / "pkg/out/pkg/flat.pkg"))
    with xar as same:
        assert same is xar
    assert repr(xar) == "XarArchive(closed)"
    for call in (lambda: xar.files, lambda: xar.find("Payload"), lambda: xar.read_file(0),
                 lambda: xar.extract_all("/nonexistent/never"), lambda: xar.extract_path("a", "/nonexistent/never")):
        with pytest.raises(RuntimeError, match="^XarArchive is closed$"):
            call()
    # Arguments are converted before the closed state is looked at.
    with pytest.raises(TypeError):
        xar.read_file(None)
    assert xar.__exit__(None, None, None) is False


HOSTILE_SCRIPT = textwrap.dedent("""
    import resource, sys, tempfile
    import _morv
    limit = 512 << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for path in sys.argv[1:]:
        name = path.rsplit("/", 1)[1]
        try:
            xar = _morv.XarArchive.open(path)
        except _morv.MorvError as e:
            print(name, "open", type(e).__name__, e, sep="|")
            continue
        for i, f in enumerate(xar.files):
            try:
                print(name, "read", repr(f.path), len(xar.read_file(i)), sep="|")
            except _morv.MorvError as e:
                print(name, "read", repr(f.path), type(e).__name__, e, sep="|")
        with tempfile.TemporaryDirectory() as scratch:
            try:
                s = xar.extract_all(scratch + "/out")
                print(name, "extract", s.files, s.dirs, sep="|")
            except _morv.MorvError as e:
                print(name, "extract", type(e).__name__, e, sep="|")
""")

HOSTILE = {
    "xar-offset-wrap.xar": ["read|'wrap'|IoError|XAR error: I/O error: failed to fill whole buffer",
                            "extract|IoError|XAR error: I/O error: wrap: failed to fill whole buffer"],
    "xar-huge-length.xar": ["read|'big'|IoError|XAR error: I/O error: failed to fill whole buffer",
                            "extract|IoError|XAR error: I/O error: big: failed to fill whole buffer"],
    "xar-toc-length-huge.xar": ["open|IoError|XAR error: I/O error: failed to fill whole buffer"],
    "xar-toc-bomb.xar": ["open|DecompressionError|XAR error: decompression failed: TOC zlib: document inflates past "
                         "its declared length of 100 bytes"],
    "xar-zlib-truncated.xar": [
        "read|'t'|DecompressionError|XAR error: decompression failed: gzip: stream ends before its end marker",
        "extract|DecompressionError|XAR error: decompression failed: t: gzip: stream ends before its end marker"],
    "xar-name-dotdot.xar": ["read|'..'|1",
                            "extract|InvalidFormatError|XAR error: invalid path: path traversal detected: .."],
    "xar-name-traversal.xar": [
        "read|'a/../../escaped'|1",
        "extract|InvalidFormatError|XAR error: invalid path: path traversal detected: a/../../escaped"],
    "xar-name-absolute.xar": ["read|'/abs/file'|1", "extract|1|0"],
    "xar-name-nul.xar": ['open|InvalidFormatError|XAR error: invalid table of contents: entry name "nul&#0;byte" '
                         'holds U+0000'],
}


def test_hostile_archives_under_a_memory_limit(fixtures):
    paths = [str(fixtures / "pkg/out/hostile" / name) for name in HOSTILE]
    run = subprocess.run([sys.executable, "-c", HOSTILE_SCRIPT, *paths], capture_output=True, text=True,
                         env=limited_child_env(),
                         timeout=300)
    assert run.returncode == 0, run.stderr
    got = {}
    for line in run.stdout.splitlines():
        name, rest = line.split("|", 1)
        got.setdefault(name, []).append(rest)
    assert got == HOSTILE


def test_absolute_names_stay_inside_the_destination(fixtures, tmp_path):
    with morv.XarArchive.open(str(fixtures / "pkg/out/hostile/xar-name-absolute.xar")) as xar:
        xar.extract_all(str(tmp_path / "out"))
    assert tree(tmp_path) == {"out": "d", "out/abs": "d", "out/abs/file": b"Z"}


METHOD_DOCS = {
    morv.XarArchive: {
        "open": ("(path)", "Open a XAR archive from a file path."),
        "find": ("($self, path)", "Find a file by path."),
        "read_file": ("($self, index)", "Read a file's contents by index: its position in files, not its XarFile.id."),
        "extract_all": ("($self, dest)", "Extract all files to a directory on disk."),
        "extract_path": ("($self, base_path, dest)",
                         "Extract files under a base path to a directory on disk.\n"
                         "The base prefix is stripped from output paths."),
    },
    morv.PkgReader: {
        "list_files": ("($self)", "List all file paths in the XAR archive."),
        "distribution": ("($self)", "Get the distribution XML, if this is a product package."),
        "package_info": ("($self, component)", "Get the PackageInfo XML for a component."),
        "payload": ("($self, component)", "Extract the payload for a component, returning an Archive for reading files."),
        "payload_bytes": ("($self, component)", "Extract the raw payload bytes for a component."),
    },
}


@pytest.mark.parametrize("cls", [morv.XarArchive, morv.PkgReader], ids=lambda c: c.__name__)
def test_class_surface(cls):
    for name, (signature, doc) in METHOD_DOCS[cls].items():
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name
    with pytest.raises(TypeError):
        cls()
    assert hasattr(cls, "__enter__") and hasattr(cls, "__exit__")
    if cls is morv.PkgReader:
        assert cls.is_product_package.__doc__ == "Whether this is a product (distribution) package."
        assert cls.components.__doc__ == "List of component package names."
        assert cls.__doc__.startswith("macOS PKG package reader.\n\nUse as a context manager::\n\n")
    else:
        assert cls.files.__doc__ == "List of files in the archive."
        assert cls.__doc__.startswith("XAR archive reader.\n\nUse as a context manager::\n\n")
