"""ApfsVolume over the macOS-written APFS containers of the test fixtures, compared with the bodyfiles that
fsapfsinfo (libfsapfs) wrote for them: paths, ids, kinds, sizes, owners, modes, times and file MD5s."""

import hashlib
import struct
import subprocess

import pytest

import morv
from builders.apfs import fletcher64
from conftest import need_tool

IMAGES = {
    # image: (volume name, files, directories, symlinks, paths whose content is decmpfs-compressed)
    "dfvfs-apfs.raw": ("apfs_test", 7, 2, 1, set()),
    "apfs-forensic-apfs_content.bin": ("APFSP4", 7, 2, 1, {"/compressed.txt"}),
    "apfs-forensic-apfs_fstree.bin": ("APFSP3", 6, 3, 0, set()),
}

KINDS = {"d": "directory", "l": "symlink", "-": "file"}


def mode_bits(text):
    mode = {"d": 0o040000, "l": 0o120000, "-": 0o100000}[text[0]]
    for i, c in enumerate(text[1:]):
        if c != "-":
            mode |= 1 << (8 - i)
    return mode


def ns(text):
    seconds, _, frac = text.partition(".")
    return int(seconds) * 10**9 + int(frac.ljust(9, "0"))


def bodyfile(path):
    """One dict per line of `fsapfsinfo -B` output, in its order; paths below the volume, "/" for the root."""
    out = []
    for line in path.read_text().splitlines():
        md5, name, ident, mode, uid, gid, size, atime, mtime, ctime, crtime = line.split("|")
        name = name.split("}", 1)[1]
        name, _, target = name.partition(" -> ")
        if len(name) > 1:
            name = name.rstrip("/")
        # fsapfsinfo gives a symbolic link's size as 0; like HFS+, we give its target's length.
        shown = len(target.encode()) if mode[0] == "l" else int(size)
        out.append(dict(md5=md5, path=name, id=int(ident), mode=mode_bits(mode), kind=KINDS[mode[0]], uid=int(uid),
                        gid=int(gid), size=shown, target=target, mtime=ns(mtime), crtime=ns(crtime)))
    return out


def close(a, b):
    # The bodyfile's times went through a double: the last digits of the nanoseconds are lost.
    return abs(a - b) < 1000


@pytest.fixture(params=sorted(IMAGES))
def image(request, fixtures):
    return fixtures / "apfs" / request.param


def test_walk_and_volume_info_match_the_bodyfile(image):
    name, files, dirs, links, _ = IMAGES[image.name]
    body = bodyfile(image.with_name(image.name + ".body"))
    with morv.ApfsVolume.open(str(image)) as vol:
        info = vol.volume_info
        assert (info.fs_type, info.block_size, info.name) == ("apfs", 4096, name)
        assert (info.file_count, info.directory_count, info.symlink_count) == (files, dirs, links)
        assert (info.total_blocks, info.free_blocks, info.version, info.is_hfsx) == (None, None, None, None)
        assert repr(info) == f'VolumeInfo(fs_type="apfs", block_size=4096, files={files}, dirs={dirs})'

        walk = vol.walk()
        # Both list each directory right before its contents, in tree order; the bodyfile adds the root.
        assert body[0]["path"] == "/"
        assert [(w.path, w.kind, w.size) for w in walk] == [(b["path"], b["kind"], b["size"]) for b in body[1:]]
        assert all(w.name == w.path.rsplit("/", 1)[1] for w in walk)

        by_dir = {}
        for w in walk:
            by_dir.setdefault(w.path.rsplit("/", 1)[0] or "/", []).append((w.name, w.kind, w.size))
        for directory, entries in by_dir.items():
            assert [(e.name, e.kind, e.size) for e in vol.list_directory(directory)] == entries


def test_stat_and_contents_match_the_bodyfile(image):
    compressed = IMAGES[image.name][4]
    with morv.ApfsVolume.open(str(image)) as vol:
        for b in bodyfile(image.with_name(image.name + ".body")):
            st = vol.stat(b["path"])
            assert (st.fs_type, st.id, st.kind, st.mode, st.uid, st.gid, st.size) == (
                "apfs", b["id"], b["kind"], b["mode"], b["uid"], b["gid"], b["size"]), b["path"]
            assert st.data_fork_extents is None and st.resource_fork_size is None
            assert st.nlink >= 1
            # libfsapfs 20201107 puts the inode's create_time in the bodyfile's mtime column and its
            # mod_time in the crtime column; the images bear out the APFS reference order (a directory
            # record's date_added equals the inode's first time, the creation time).
            assert close(st.create_time, b["mtime"]) and close(st.modify_time, b["crtime"]), b["path"]
            assert vol.exists(b["path"])

            if b["path"] in compressed:
                # decmpfs content is not in file-extent records: refused rather than read as empty
                with pytest.raises(morv.UnsupportedError, match=r"^APFS error: unsupported: compressed file: "):
                    vol.read_file(b["path"])
                continue
            if b["kind"] == "directory":
                with pytest.raises(morv.InvalidFormatError, match=f"^APFS error: not a directory: {b['path']}$"):
                    vol.read_file(b["path"])
                continue
            data = vol.read_file(b["path"])
            if b["kind"] == "symlink":
                assert data == b["target"].encode()  # from the com.apple.fs.symlink attribute
            else:
                assert hashlib.md5(data).hexdigest() == b["md5"], b["path"]


def test_sparse_file_reads_its_hole_as_zeros(fixtures):
    with morv.ApfsVolume.open(str(fixtures / "apfs" / "apfs-forensic-apfs_content.bin")) as vol:
        data = vol.read_file("/sparse.bin")
        assert len(data) == 69632
        assert data[:65536] == bytes(65536)
        # The hole is recorded at physical block 0, the container superblock; 7-Zip reads that block into
        # the file (MD5 7f334013...).
        assert b"NXSB" not in data


def test_paths_and_errors(fixtures):
    with morv.ApfsVolume.open(str(fixtures / "apfs" / "apfs-forensic-apfs_fstree.bin")) as vol:
        root = vol.stat("/")
        assert (root.id, root.kind, root.size) == (2, "directory", 0)
        assert vol.stat("").id == vol.stat("//").id == 2
        assert root.nlink == len(vol.list_directory("/"))  # a directory's nlink counts its children
        assert vol.stat("Dir1/Sub/").id == vol.stat("/Dir1/Sub").id
        assert [e.name for e in vol.list_directory("//")] == [e.name for e in vol.list_directory("")]
        assert vol.read_file("/Dir1/Sub/secret.bin") == vol.read_file("Dir1//Sub/secret.bin")
        assert not vol.exists("/dir1") and not vol.exists("/Dir1/nope")

        with pytest.raises(morv.FileNotFoundError, match=r"^APFS error: file not found: Nope$"):
            vol.read_file("/Dir1/Nope/x")
        with pytest.raises(morv.InvalidFormatError, match=r"^APFS error: not a directory: /top.txt$"):
            vol.list_directory("/top.txt")
        with pytest.raises(morv.InvalidFormatError, match=r"^APFS error: not a directory: Dir1/Beth.txt$"):
            vol.exists("/Dir1/Beth.txt/x")
        with pytest.raises(TypeError, match="path"):
            vol.stat(5)
        with pytest.raises(TypeError):
            vol.list_directory()
        # A failed call leaves the volume usable.
        assert len(vol.read_file("/top.txt")) == 15
    with morv.ApfsVolume.open(str(fixtures / "apfs" / "dfvfs-apfs.raw")) as vol:
        link = vol.stat("/a_link")
        assert (link.kind, link.mode & 0o170000) == ("symlink", 0o120000)
        assert repr(link) == "FileStat(kind=\"symlink\", size=24, mode=0o120755)"
        assert vol.read_file("/a_link") == b"a_directory/another_file"
        assert {e.name: e.kind for e in vol.list_directory("/")}["a_link"] == "symlink"
        with pytest.raises(morv.InvalidFormatError, match=r"^APFS error: not a directory: /a_link$"):
            vol.list_directory("/a_link")  # links are not followed


def test_open_failures(fixtures, tmp_path):
    with pytest.raises(morv.IoError, match=r"^I/O error: No such file or directory \(os error 2\)$"):
        morv.ApfsVolume.open(str(tmp_path / "missing.img"))
    with pytest.raises(morv.InvalidFormatError, match=r"^APFS error: invalid checksum$"):
        morv.ApfsVolume.open(str(fixtures / "hfsplus" / "dfvfs-hfsplus.raw"))
    short = tmp_path / "short.img"
    short.write_bytes((fixtures / "apfs" / "dfvfs-apfs.raw").read_bytes()[:4000])
    with pytest.raises(morv.IoError, match=r"^APFS error: I/O error: failed to fill whole buffer$"):
        morv.ApfsVolume.open(str(short))
    with pytest.raises(TypeError):
        morv.ApfsVolume()
    with pytest.raises(TypeError, match="path"):
        morv.ApfsVolume.open(b"/x")


def test_volume_slots_of_a_patched_container(fixtures, tmp_path):
    image = bytearray((fixtures / "apfs" / "dfvfs-apfs.raw").read_bytes())
    (first,) = struct.unpack_from("<Q", image, 184)

    def patched(slots):
        out = bytearray(image)
        struct.pack_into("<I", out, 180, len(slots))
        struct.pack_into(f"<{len(slots)}Q", out, 184, *slots)
        # Newer checkpoints would bring the old slots back; only block 0 remains a candidate.
        struct.pack_into("<I", out, 104, 0)
        out[0:8] = fletcher64(bytes(out[:4096]))
        path = tmp_path / "patched.raw"
        path.write_bytes(bytes(out))
        return str(path)

    with morv.ApfsVolume.open(patched([0, first, 999999])) as vol:
        assert vol.volume_info.name == "apfs_test"
    with pytest.raises(morv.InvalidFormatError, match=r"^APFS error: no volume found in container$"):
        morv.ApfsVolume.open(patched([]))
    with pytest.raises(morv.InvalidFormatError, match=r"^APFS error: corrupted data: OMAP lookup failed: OID 999999 not found$"):
        morv.ApfsVolume.open(patched([999999, first]))


def test_a_damaged_copy_never_reads_short(fixtures, tmp_path):
    """/passwords.txt (116 bytes, inode 18) loses its only extent record: an error naming the path, not b""."""
    image = bytearray((fixtures / "apfs" / "dfvfs-apfs.raw").read_bytes())
    extent_key = struct.pack("<QQ", 18 | 8 << 60, 0)  # j_file_extent_key_t of private id 18 at offset 0
    at = image.find(extent_key)
    assert at > 0 and image.find(extent_key, at + 1) < 0
    image[at + 7] = 0x70  # type 8 (file extent) becomes 7 (crypto state): the tree keeps its order
    path = tmp_path / "damaged.raw"
    path.write_bytes(bytes(image))
    with morv.ApfsVolume.open(str(path)) as vol:
        assert vol.stat("/passwords.txt").size == 116
        with pytest.raises(morv.InvalidFormatError,
                           match=r"^APFS error: corrupted data: /passwords.txt: extents end at byte 0 of 116$"):
            vol.read_file("/passwords.txt")


def test_closed_volume_and_argument_order(fixtures):
    vol = morv.ApfsVolume.open(str(fixtures / "apfs" / "dfvfs-apfs.raw"))
    assert repr(vol) == "ApfsVolume(open)"
    with vol as same:
        assert same is vol
    assert repr(vol) == "ApfsVolume(closed)"
    for call in (vol.walk, lambda: vol.exists("/"), lambda: vol.volume_info):
        with pytest.raises(RuntimeError, match="^ApfsVolume is closed$"):
            call()
    # Arguments are converted before the closed test.
    with pytest.raises(TypeError):
        vol.read_file(5)
    assert vol.__exit__(None, None, None) is False


def test_documentation_strings():
    assert morv.ApfsVolume.__doc__.splitlines()[0] == "Standalone APFS volume reader for raw partition images."
    assert morv.ApfsVolume.__doc__.endswith('        data = vol.read_file("/some/file")')
    assert morv.ApfsVolume.open.__doc__ == "Open an APFS volume from a raw partition image."
    assert morv.ApfsVolume.list_directory.__text_signature__ == "($self, path)"
    assert morv.ApfsVolume.volume_info.__doc__ == "Volume metadata."


def test_fsapfsinfo_agrees_on_rewritten_file_data(fixtures, tmp_path):
    """Data blocks carry no checksum: rewrite a file's bytes in place and let a fresh fsapfsinfo run judge."""
    tool = need_tool("fsapfsinfo")
    source = fixtures / "apfs" / "apfs-forensic-apfs_fstree.bin"
    image = bytearray(source.read_bytes())
    with morv.ApfsVolume.open(str(source)) as vol:
        originals = {path: vol.read_file(path) for path in ("/top.txt", "/Dir1/Sub/secret.bin")}
    for i, data in enumerate(originals.values()):
        at = image.find(data)
        assert at > 0 and image.find(data, at + 1) < 0
        image[at:at + len(data)] = bytes((b + 7 * (i + 1)) % 256 for b in data)
    path = tmp_path / "rewritten.bin"
    path.write_bytes(bytes(image))
    body = tmp_path / "rewritten.body"
    subprocess.run([tool, "-H", "-d", "-B", str(body), str(path)], check=True, capture_output=True, timeout=120)
    expected = {b["path"]: b["md5"] for b in bodyfile(body) if b["kind"] == "file"}
    with morv.ApfsVolume.open(str(path)) as vol:
        ours = {w.path: hashlib.md5(vol.read_file(w.path)).hexdigest() for w in vol.walk() if w.kind == "file"}
    assert ours == expected
    for p, data in originals.items():
        assert ours[p] != hashlib.md5(data).hexdigest()
