"""ApfsVolume over containers made by tests/builders/apfs.py: what no macOS-made fixture holds (sparse files
larger than their container, extents that fall short, plain directory-record keys, deep trees, stale
mappings of snapshots, checkpoint bounds, volumes that must be refused). None needs a fixture file;
fsapfsinfo, where installed, confirms that the made images read there as they read here."""

import hashlib
import re
import struct
import subprocess

import pytest

import morv
from builders import dmg
from builders.apfs import (APFS_INCOMPAT_SEALED_VOLUME, DT_DIR, DT_LNK, DT_REG, FS_ROOT_OID, NX_INCOMPAT_FUSION,
                           NX_INCOMPAT_VERSION2, OMAP_VAL_DELETED, S_IFDIR, S_IFLNK, S_IFREG, VOLUME_OID,
                           XP_DESC_NON_CONTIGUOUS, ApfsBuilder, Mapping)
from conftest import need_tool

BS = 4096


def write(tmp_path, image: bytes, name="made.img") -> str:
    path = tmp_path / name
    path.write_bytes(image)
    return str(path)


def opened(tmp_path, builder: ApfsBuilder, **build):
    return morv.ApfsVolume.open(write(tmp_path, builder.build(**build)))


def sample(**options) -> ApfsBuilder:
    b = ApfsBuilder(**options)
    b.directory("/docs")
    b.file("/docs/notes.txt", b"notes\n" * 1000)
    b.file("/docs/empty.txt")
    b.directory("/docs/deeper")
    b.file("/docs/deeper/leaf.bin", bytes(range(256)) * 17)
    b.symlink("/link", "docs/notes.txt")
    b.file("/top.dat", b"top")
    b.directory("/many")
    for i in range(24):
        b.file(f"/many/f{i:02}.dat", bytes([i]) * (333 * i + 1))
    return b


# Plain keys, hashed keys, and a tree of one leaf per record (deep index levels in both the filesystem tree
# and the object map). Larger blocks are left to test_block_sizes: libfsapfs 20201107 checksums block 0
# over 4096 bytes only, where the APFS reference checksums the whole block.
LAYOUTS = {
    "hashed": dict(),
    "plain-keys": dict(case_insensitive=False),
    "normalization-insensitive": dict(case_insensitive=False, normalization_insensitive=True),
    "deep-trees": dict(leaf_capacity=1, omap_leaf_capacity=1),
}


BODY_KINDS = {"file": "-", "directory": "d", "symlink": "l"}


def bodyfile(text: str):
    out = []
    for line in text.splitlines():
        md5, name, ident, mode, _uid, _gid, size, *_ = line.split("|")
        name, _, target = name.split("}", 1)[1].partition(" -> ")
        name = name.rstrip("/") or "/"
        out.append((name, int(ident), mode[0], len(target.encode()) if mode[0] == "l" else int(size), md5))
    return out


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_made_volumes_read_as_fsapfsinfo_reads_them(tmp_path, layout):
    path = write(tmp_path, sample(**LAYOUTS[layout]).build())
    with morv.ApfsVolume.open(path) as vol:
        walk = vol.walk()
        ours = [(w.path, vol.stat(w.path).id, BODY_KINDS[w.kind], w.size,
                 hashlib.md5(vol.read_file(w.path)).hexdigest() if w.kind == "file" else "0" * 32) for w in walk]
        assert {w.path for w in walk} >= {"/docs/deeper/leaf.bin", "/link", "/many/f23.dat"}
        assert vol.read_file("/docs/deeper/leaf.bin") == bytes(range(256)) * 17
        assert sorted(e.name for e in vol.list_directory("/many")) == [f"f{i:02}.dat" for i in range(24)]
    tool = need_tool("fsapfsinfo")
    body = tmp_path / "made.body"
    subprocess.run([tool, "-H", "-d", "-B", str(body), path], check=True, capture_output=True, timeout=120)
    assert ours == bodyfile(body.read_text())[1:]


# Names a volume counts as one: macOS refuses the second, so the builder does too (unless a test asks).
SAME_NAMES = [("A", "a"), ("caf\u00e9", "cafe\u0301"), ("Stra\u00dfe", "STRASSE")]
NAME_MODES = {  # which pairs each kind of volume holds as one name
    "case-insensitive": (dict(), {0, 1, 2}),
    "normalization-insensitive": (dict(case_insensitive=False, normalization_insensitive=True), {1}),
    "plain": (dict(case_insensitive=False), set()),
}


@pytest.mark.parametrize("mode", sorted(NAME_MODES))
def test_the_builder_refuses_a_second_spelling_of_a_name(mode):
    options, same = NAME_MODES[mode]
    for i, (first, second) in enumerate(SAME_NAMES):
        b = ApfsBuilder(**options)
        b.directory("/d")
        b.file(f"/d/{first}", b"1")
        if i in same:
            with pytest.raises(ValueError, match="macOS cannot store both"):
                b.file(f"/d/{second}", b"2")
            b.allow_same_names = True
        b.file(f"/d/{second}", b"2")


@pytest.mark.parametrize("options", [dict(), dict(case_insensitive=False, normalization_insensitive=True)],
                         ids=["case-insensitive", "normalization-insensitive"])
def test_pyfsapfs_finds_every_path_of_a_made_volume_with_large_folders(tmp_path, options):
    # libfsapfs looks each component up by its hashed key: it finds every entry only where the records
    # are ordered and hashed as macOS writes them.
    pyfsapfs = pytest.importorskip("pyfsapfs")
    b = ApfsBuilder(**options)
    for top in ("A", "b", "terminfo"):
        b.directory(f"/{top}")
        for i in range(800):
            b.file(f"/{top}/{'Mixed' if i % 3 else 'lower'}-{i:04}.{'TXT' if i % 2 else 'txt'}", b"%d" % i)
    path = write(tmp_path, b.build())
    with morv.ApfsVolume.open(path) as vol:
        paths = [w.path for w in vol.walk()]
    container = pyfsapfs.container()
    container.open(path)
    try:
        volume = container.get_volume(0)
        missed = [p for p in paths if volume.get_file_entry_by_path(p) is None]
    finally:
        container.close()
    assert len(paths) == 3 + 3 * 800
    assert missed == []


def test_plain_keys_keep_every_byte_of_their_names(tmp_path):
    b = ApfsBuilder(case_insensitive=False)
    b.directory("/Applications")
    b.file("/Applications/ab", b"x")
    with opened(tmp_path, b) as vol:
        assert [e.name for e in vol.list_directory("/")] == ["Applications"]
        assert vol.read_file("/Applications/ab") == b"x"
        assert not vol.exists("/applications")  # names compare as bytes


# ---------------------------------------------------------------------------------------------------
# Names looked up by their key: the hash orders a directory's records, so a lookup must reach every record
# that shares the hash and compare names; a record the key does not lead to is still found by name.

COLLIDING = ("f17818", "f30606")  # one 22-bit hash, case-folded or not: the lowercase names fold to themselves


def with_wrong_hash(record, bogus):
    key, value = record
    (length_and_hash,) = struct.unpack_from("<I", key, 8)
    return key[:8] + struct.pack("<I", (length_and_hash & 0x3FF) | (bogus << 10)) + key[12:], value


ASCII_NAMES = [f"n{i:04}" for i in range(600)] + list(COLLIDING) + ["café", "Mixed.Case"]
ASCII_MISSING = ("f17819", "F17818", "mixed.case", "cafe", "n0600")
# Names whose hash needs the Unicode tables: folding beyond ASCII (ß to ss, final sigma, İ), canonical
# decomposition (precomposed Latin, voiced kana, Hangul syllables, a singleton), marks out of canonical
# order, names beyond the BMP; and pairs that are one name to a case-insensitive volume, so share a hash.
UNICODE_NAMES = ([f"é-{i:03}" for i in range(150)] + [f"e\u0301-{i:03}" for i in range(150)]
                 + [f"ドキュメント-{i:03}.txt" for i in range(150)] + [f"한글-{i:03}" for i in range(100)]
                 + [f"Σίσυφος-{i:02}" for i in range(20)] + [f"ΣΊΣΥΦΟΣ-{i:02}" for i in range(20)]
                 + ["Straße", "STRASSE", "İstanbul", "ǅemal", "\u212b", "a\u0301\u0323", "ệ", "日本語",
                    "😀🎉", "👍🏽"])
UNICODE_MISSING = ("é-150", "Strasse", "ドキュメント", "Σίσυφος-20")


@pytest.mark.parametrize("options, names, missing", [
    (dict(), ASCII_NAMES, ASCII_MISSING),
    (dict(case_insensitive=False, normalization_insensitive=True), ASCII_NAMES, ASCII_MISSING),
    (dict(case_insensitive=False), ASCII_NAMES, ASCII_MISSING),
    (dict(leaf_capacity=3, omap_leaf_capacity=4), ASCII_NAMES, ASCII_MISSING),
    (dict(), UNICODE_NAMES, UNICODE_MISSING),
    (dict(case_insensitive=False, normalization_insensitive=True), UNICODE_NAMES, UNICODE_MISSING),
    (dict(leaf_capacity=3, omap_leaf_capacity=4), UNICODE_NAMES, UNICODE_MISSING),
], ids=["case-insensitive", "case-sensitive", "plain-keys", "deep-trees",
        "unicode-case-insensitive", "unicode-case-sensitive", "unicode-deep-trees"])
def test_every_name_of_a_large_folder_is_found_by_its_key(tmp_path, options, names, missing):
    b = ApfsBuilder(**options, allow_same_names=True)
    b.directory("/d")
    for name in names:
        b.file(f"/d/{name}", name.encode())
    if b.hashed:
        # A record whose stored hash is not its name's: a lookup by key cannot reach it, one by name does.
        b.file("/d/misfiled", b"misfiled")
        b.records[-3] = with_wrong_hash(b.records[-3], 0x3FFFFF)  # its directory record, before the stream id and extent
        # A second record of each name, filed under hash 0 so that it comes first in the folder: a scan
        # of the folder would meet it before the real one, a search by the name's key never does. Reading
        # the real file therefore shows that this reader hashed the name as the writer did.
        decoy = b.file("/d/decoy", b"decoy")
        for name in names:
            b.dangling(f"/d/{name}", decoy)
            b.records[-1] = with_wrong_hash(b.records[-1], 0)
    with opened(tmp_path, b) as vol:
        if b.hashed:
            # With the decoys the folder holds each name twice, which a listing refuses; a lookup by the
            # name's key still reaches the real record.
            with pytest.raises(morv.InvalidFormatError, match=r"corrupted data: directory 16 holds two entries named"):
                vol.list_directory("/d")
            held = [*names, "misfiled", "decoy"]
        else:
            held = names
            assert sorted(e.name for e in vol.list_directory("/d")) == sorted(names)
        for name in held:
            assert vol.read_file(f"/d/{name}") == name.encode(), name
            assert vol.stat(f"/d/{name}").size == len(name.encode())
        for name in missing:
            assert not vol.exists(f"/d/{name}")
        with pytest.raises(morv.FileNotFoundError, match=r"^APFS error: file not found: f30607$"):
            vol.read_file("/d/f30607/x")


# ---------------------------------------------------------------------------------------------------
# File data: whole files or an error naming the path

DATA = bytes(range(256)) * 16  # one block


def extents_case(size, extents):
    """A file of `size` bytes whose extents are (logical, length, block or "data" for a block of DATA)."""
    def make(b: ApfsBuilder):
        resolved = [(lo, ln, b.write_data(DATA) if blk == "data" else blk) for lo, ln, blk in extents]
        b.file_with_extents("/f", size, resolved)
    return make


FILE_CASES = [
    # (what, size, extents, expected bytes or error text after "/f: ")
    ("one extent", 5, [(0, BS, "data")], DATA[:5]),
    ("a hole recorded at block 0", 2 * BS, [(0, BS, 0), (BS, BS, "data")], bytes(BS) + DATA),
    ("a hole between extents", 3 * BS, [(0, BS, "data"), (2 * BS, BS, "data")], DATA + bytes(BS) + DATA),
    ("a hole at the end", 2 * BS, [(0, BS, "data"), (BS, BS, 0)], DATA + bytes(BS)),
    ("no extents", 116, [], "extents end at byte 0 of 116"),
    ("extents that stop short", 3 * BS, [(0, BS, "data"), (BS, BS, "data")], f"extents end at byte {2 * BS} of {3 * BS}"),
    ("overlapping", 2 * BS, [(0, 2 * BS, "data"), (BS, BS, "data")],
     f"extent at offset {BS} overlaps the one before, which ends at {2 * BS}"),
    ("space preallocated past the end", BS, [(0, BS, "data"), (BS, BS, "data")], DATA),
    ("preallocated space after a gap at the end", 3 * BS, [(0, BS, "data"), (3 * BS, BS, "data")],
     f"extents end at byte {BS} of {3 * BS}"),
    ("outside the image", BS, [(0, BS, 10**6)], "extent at block 1000000 runs past the end of the image"),
]


@pytest.mark.parametrize("what,size,extents,expected", FILE_CASES, ids=[c[0] for c in FILE_CASES])
def test_file_data_is_whole_or_corrupted_data(tmp_path, what, size, extents, expected):
    b = ApfsBuilder()
    extents_case(size, extents)(b)
    with opened(tmp_path, b) as vol:
        assert vol.stat("/f").size == size
        if isinstance(expected, bytes):
            assert vol.read_file("/f") == expected
        else:
            with pytest.raises(morv.InvalidFormatError, match="^APFS error: corrupted data: /f: " + re.escape(expected)):
                vol.read_file("/f")


def test_a_sparse_file_larger_than_its_container(tmp_path):
    # The size of the damaged report's file: far more than the whole image, nearly all of it a hole.
    size = 4263936
    b = ApfsBuilder()
    b.file_with_extents("/sparse.vmdk", size, [(0, size - BS, 0), (size - BS, BS, b.write_data(DATA))])
    image = b.build()
    assert len(image) < size
    with morv.ApfsVolume.open(write(tmp_path, image)) as vol:
        data = vol.read_file("/sparse.vmdk")
        assert len(data) == size and data[-BS:] == DATA and data[:size - BS] == bytes(size - BS)
        assert [(w.path, w.size) for w in vol.walk()] == [("/sparse.vmdk", size)]


def test_through_a_disk_image_the_sparse_file_streams_to_disk(tmp_path):
    size = (1 << 32) + BS  # past 32-bit sizes: 4 GiB of holes and one block
    b = ApfsBuilder()
    b.file_with_extents("/huge.img", size, [(0, size - BS, 0), (size - BS, BS, b.write_data(DATA))])
    b.symlink("/link", "huge.img")
    b.directory("/dir")
    path = tmp_path / "made.dmg"
    path.write_bytes(dmg.build_dmg([dmg.partition_from_data("disk image (Apple_APFS : 4)", b.build())]))
    with morv.open(str(path)) as pipeline:
        fs = pipeline.filesystem()
        assert fs.stat("/huge.img").size == size
        # A symbolic link and a directory answer as they do on HFS+.
        assert fs.read_file("/link") == b"huge.img"
        assert fs.stat("/link").size == len(b"huge.img")
        with pytest.raises(morv.InvalidFormatError, match="^APFS error: not a directory: /dir$"):
            fs.read_file("/dir")
        with pytest.raises(morv.InvalidFormatError, match="^APFS error: not a directory: /dir$"):
            fs.open_pkg("/dir")
        out = tmp_path / "out"
        stats = fs.extract_all(str(out))
        assert (stats.files, stats.dirs, stats.symlinks_skipped, stats.bytes) == (1, 1, 1, size)
        written = out / "huge.img"
        assert written.stat().st_size == size
        assert written.stat().st_blocks * 512 < 1 << 20  # the holes stay holes
        with written.open("rb") as f:
            f.seek(size - BS)
            assert f.read() == DATA


def test_a_file_larger_than_memory_is_a_memory_error(tmp_path):
    b = ApfsBuilder()
    b.file_with_extents("/sparse", 1 << 60, [(0, 1 << 60, 0)])
    with opened(tmp_path, b) as vol:
        assert vol.stat("/sparse").size == 1 << 60
        with pytest.raises(MemoryError, match=rf"^file /sparse of {1 << 60} bytes does not fit in memory$"):
            vol.read_file("/sparse")
        assert vol.exists("/sparse")  # the volume stays usable


# ---------------------------------------------------------------------------------------------------
# Symbolic links, directories and listings

def test_symlinks_give_their_target_and_directories_refuse_reads(tmp_path):
    b = ApfsBuilder()
    b.directory("/d")
    b.symlink("/d/rel", "../target with spaces")
    b.symlink("/abs", "/System/Library/CoreServices")
    b.symlink("/broken", "x", with_target=False)
    with opened(tmp_path, b) as vol:
        for path, target in (("/d/rel", b"../target with spaces"), ("/abs", b"/System/Library/CoreServices")):
            assert vol.read_file(path) == target
            assert vol.stat(path).size == len(target)
            assert vol.stat(path).kind == "symlink"
        assert {w.path: w.size for w in vol.walk()} == {"/d": 0, "/d/rel": 21, "/abs": 28, "/broken": 0}
        with pytest.raises(morv.InvalidFormatError, match="^APFS error: corrupted data: symbolic link /broken has no target$"):
            vol.read_file("/broken")
        for path in ("/d", "/", "d/"):
            with pytest.raises(morv.InvalidFormatError, match=f"^APFS error: not a directory: {path}$"):
                vol.read_file(path)


def test_listings_keep_missing_inodes_and_raise_on_unreadable_trees(tmp_path):
    b = ApfsBuilder(leaf_capacity=2)
    b.file("/a", b"a")
    b.dangling("/ghost", 999)
    b.file("/z", b"z" * 10)
    image = bytearray(b.build())
    with morv.ApfsVolume.open(write(tmp_path, bytes(image), "sound.img")) as vol:
        listed = {e.name: e.size for e in vol.list_directory("/")}
        assert listed == {"a": 1, "ghost": 0, "z": 10}  # the missing inode is listed with zeros
    # Cut the image just after its last filesystem-tree leaf: the leaves holding the inodes of a and z
    # can no longer be read, which is no reason to show them as empty.
    # Two records a leaf: the root's inode and directory records fill the first two leaves, the inode of
    # /a (id 16) begins the third. A third leaf that cannot be parsed is no reason to list /a as empty.
    b2 = ApfsBuilder(leaf_capacity=2)
    b2.file("/a", b"a")
    b2.file("/z", b"z" * 10)
    image = bytearray(b2.build())
    leaves = [n for n in range(len(image) // BS) if image[n * BS + 24:n * BS + 28] == struct.pack("<I", 3)]
    struct.pack_into("<I", image, leaves[2] * BS + 36, 0xFFFF)  # nkeys: a table of contents past the node
    with morv.ApfsVolume.open(write(tmp_path, bytes(image), "damaged.img")) as vol:
        for call in (lambda: vol.list_directory("/"), vol.walk):
            with pytest.raises(morv.IoError, match="^APFS error: I/O error: failed to fill whole buffer$"):
                call()
        assert vol.read_file("/z") == b"z" * 10


S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK = 0o010000, 0o020000, 0o060000, 0o140000
DT_FIFO, DT_CHR, DT_BLK, DT_SOCK = 1, 2, 6, 12
SPECIALS = [("fifo", S_IFIFO, DT_FIFO), ("tty", S_IFCHR, DT_CHR), ("disk", S_IFBLK, DT_BLK), ("sock", S_IFSOCK, DT_SOCK)]


def test_special_files_are_listed_as_files_and_left_out_of_extraction(tmp_path):
    b = ApfsBuilder()
    b.directory("/dev")
    for name, mode, dtype in SPECIALS:
        b.special(f"/dev/{name}", mode, dtype)
    b.file("/dev/real", b"data")
    path = tmp_path / "made.dmg"
    path.write_bytes(dmg.build_dmg([dmg.partition_from_data("disk image (Apple_APFS : 4)", b.build())]))
    with morv.open(str(path)) as pipeline:
        fs = pipeline.filesystem()
        assert {w.name: w.kind for w in fs.walk()} == {"dev": "directory", "real": "file",
                                                        **{name: "file" for name, _, _ in SPECIALS}}
        out = tmp_path / "out"
        stats = fs.extract_all(str(out))
        assert (stats.files, stats.dirs, stats.symlinks_skipped, stats.bytes) == (1, 1, 0, 4)
        assert sorted(p.name for p in (out / "dev").iterdir()) == ["real"]


@pytest.mark.parametrize("mode,dtype", [(S_IFREG, DT_DIR), (S_IFDIR, DT_REG), (S_IFREG, DT_LNK), (S_IFLNK, DT_REG),
                                        (S_IFIFO, DT_REG), (S_IFREG, DT_SOCK)],
                         ids=["dir-names-file", "file-names-dir", "link-names-file", "file-names-link",
                              "file-names-fifo", "socket-names-file"])
def test_a_directory_record_that_contradicts_its_inode_is_corrupted_data(tmp_path, mode, dtype):
    b = ApfsBuilder()
    b.directory("/d")
    b.special("/d/x", mode, dtype)
    b.file("/ok", b"ok")
    with opened(tmp_path, b) as vol:
        text = rf"^APFS error: corrupted data: directory record \"x\" of directory 16 has type {dtype} but its inode 17 has mode {mode >> 12:o}[0-7]{{4}}$"
        for call in (vol.walk, lambda: vol.list_directory("/d")):
            with pytest.raises(morv.InvalidFormatError, match=text):
                call()
        assert vol.read_file("/ok") == b"ok"


# ---------------------------------------------------------------------------------------------------
# Names

@pytest.mark.parametrize("name", [b"a/b", b"a\0b", b".", b".."], ids=["slash", "nul", "dot", "dotdot"])
def test_names_that_cannot_be_path_components(tmp_path, name):
    b = ApfsBuilder()
    b.directory("/d")
    b.file("/d/x", b"x", name=name)
    b.file("/ok", b"ok")
    with opened(tmp_path, b) as vol:
        with pytest.raises(morv.InvalidFormatError, match="^APFS error: corrupted data: name .* in directory 16 cannot be a path component$"):
            vol.walk()
        assert vol.read_file("/ok") == b"ok"


# ---------------------------------------------------------------------------------------------------
# Object maps and checkpoints

def test_the_volume_is_read_as_of_its_superblocks_transaction(tmp_path):
    old = ApfsBuilder()
    old.file("/old.txt", b"old")
    old.build()
    b = ApfsBuilder(xid=10, mapping_xid=4)
    b.file("/new.txt", b"new")
    # A snapshot's tree (xid 3), a deleted placeholder (xid 8) and a mapping of a transaction after the
    # superblock's (xid 12) for the root node; and a volume superblock of a later, unfinished checkpoint.
    old_root = b.allocate(old.blocks[old.fs_root_block])
    garbage = b.allocate(b"\xEE" * BS)
    b.volume_mappings += [Mapping(FS_ROOT_OID, 3, old_root), Mapping(FS_ROOT_OID, 8, 0, OMAP_VAL_DELETED),
                          Mapping(FS_ROOT_OID, 12, garbage)]
    b.volume_versions += [("future", 11), ("snapshot", 2)]
    with opened(tmp_path, b) as vol:
        assert vol.volume_info.name == "made"
        assert [e.name for e in vol.list_directory("/")] == ["new.txt"]
        assert vol.read_file("/new.txt") == b"new"


def test_a_mapping_to_block_zero_is_refused(tmp_path):
    # The newest mapping of the volume superblock as of the checkpoint names block 0.
    b = ApfsBuilder(xid=5, volume_xid=4)
    b.container_mappings.append(Mapping(VOLUME_OID, 5, 0))
    with pytest.raises(morv.InvalidFormatError,
                       match=f"^APFS error: corrupted data: OMAP lookup: OID {VOLUME_OID} resolved to paddr 0$"):
        opened(tmp_path, b)


def damage_checkpoint(image: bytes) -> bytes:
    out = bytearray(image)
    out[2 * BS + 300] ^= 0xFF
    return bytes(out)


CHECKPOINTS = [
    # (what, block 0 overrides, checkpoint copy overrides, post-processing, volume opened)
    ("block 0 current", {}, {}, None, "made"),
    ("a newer checkpoint wins over block 0", {"xid": 9}, {}, None, "made"),
    ("an older checkpoint does not", {}, {"xid": 9}, None, "made"),
    ("a damaged checkpoint is passed over", {"xid": 9}, {}, damage_checkpoint, "older"),
    ("a checkpoint of another block size is not taken", {"xid": 9}, {"block_size": 8192}, None, "older"),
    ("a non-contiguous area is not searched", {"xid": 9, "desc_blocks": XP_DESC_NON_CONTIGUOUS | 4}, {}, None, "older"),
    ("a count far past the image", {"xid": 9, "desc_blocks": 0x7FFFFFFF}, {}, None, "made"),
]


@pytest.mark.parametrize("what,block0,copy,post,expected", CHECKPOINTS, ids=[c[0] for c in CHECKPOINTS])
def test_checkpoint_choice(tmp_path, what, block0, copy, post, expected):
    b = ApfsBuilder(xid=10, mapping_xid=1)
    b.file("/f", b"f")
    b.volume_versions.append(("older", 9))  # what the container map gave at transaction 9
    image = b.build(block0=block0, checkpoint=copy)
    if post:
        image = post(image)
    with morv.ApfsVolume.open(write(tmp_path, image)) as vol:
        assert vol.volume_info.name == expected
        assert vol.read_file("/f") == b"f"


@pytest.mark.parametrize("block_size,error", [(8192, None), (65536, None), (12288, "unsupported block size: 12288"),
                                              (131072, "unsupported block size: 131072")])
def test_block_sizes(tmp_path, block_size, error):
    b = ApfsBuilder(block_size=block_size if error is None else 4096, leaf_capacity=3)
    b.file("/f", b"f" * 5000)
    b.directory("/d")
    for i in range(10):
        b.file(f"/d/{i}", bytes([i]) * i * 1000)
    image = bytearray(b.build(block0={"block_size": block_size} if error else {}))
    path = write(tmp_path, bytes(image))
    if error is None:
        with morv.ApfsVolume.open(path) as vol:
            assert vol.volume_info.block_size == block_size
            assert vol.read_file("/f") == b"f" * 5000
            assert [vol.read_file(f"/d/{i}") for i in range(10)] == [bytes([i]) * i * 1000 for i in range(10)]
    else:
        with pytest.raises(morv.InvalidFormatError, match=f"^APFS error: corrupted data: {error}$"):
            morv.ApfsVolume.open(path)


@pytest.mark.parametrize("options,text", [
    (dict(volume_incompat=APFS_INCOMPAT_SEALED_VOLUME | 0x1), 'sealed volume "made": its file extents are in a separate tree'),
    (dict(fs_flags=0), 'encrypted volume "made"'),
    (dict(container_incompat=NX_INCOMPAT_VERSION2 | NX_INCOMPAT_FUSION), "Fusion container: its blocks span two devices"),
], ids=["sealed", "encrypted", "fusion"])
def test_volumes_that_would_be_misread_are_refused(tmp_path, options, text):
    b = ApfsBuilder(**options)
    b.file("/f", b"f")
    with pytest.raises(morv.UnsupportedError, match=f"^APFS error: unsupported: {text}$"):
        opened(tmp_path, b)
