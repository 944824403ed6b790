"""The reading benchmarks of run_all.py (group `read`): their inputs and the measured processes.

Inputs (built once into the work directory and reused):

  big      one file of --read-size bytes (incompressible) alone on a raw HFS+ volume (xorriso) and on a
           raw APFS container (the test-side builder, tests/builders/apfs.py)
  tree     the files under --read-tree (default /usr/share/doc and /usr/lib/python3) as a raw HFS+ volume
           (xorriso) and as a raw APFS container (the builder; regular files, folders, symbolic links),
           and that APFS container in a zlib disk image (DmgBuilder)
  flat     one folder of N small files (--flat-counts) in a raw APFS container (the builder), their names
           file-%06d.txt; and one folder of --flat-names-count files for each --flat-names pattern
           (default é-%05d: names beyond ASCII, which take the Unicode hash of directory records)

Each measured process prints one JSON object: "call" is the time of the reads (opening included),
"files" and "bytes" what was read, and for one large file "growth_kib", the growth of the process's
peak resident memory over its resident memory before the read (VmHWM against VmRSS).

The reference columns are libyal's Python bindings, pyfshfs and pyfsapfs (`pip install 'morv[bench]'`,
or libfshfs-python and libfsapfs-python); they walk by their file entries and read each regular file,
as a program that uses them does. When one is not installed, its rows say so and keep morv's figures.
"""

from __future__ import annotations

import importlib.util
import os
import random
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent / "tests"

DEFAULT_TREES = ["/usr/share/doc", "/usr/lib/python3"]
REFERENCES = {"hfs": ("pyfshfs", "libfshfs-python"), "apfs": ("pyfsapfs", "libfsapfs-python")}


def reference_missing(kind: str) -> str | None:
    """None when the reference reader of `kind` ("hfs" or "apfs") imports, else the line that says so."""
    module, package = REFERENCES[kind]
    if importlib.util.find_spec(module) is not None:
        return None
    return f"{module} is not installed (pip install {package}, or the 'bench' extra): its reference rows are skipped"


# ---- inputs ----

def _builders():
    sys.path.insert(0, str(TESTS))
    from builders.apfs import ApfsBuilder  # noqa: PLC0415
    from builders.hfs import cut_apple_hfs  # noqa: PLC0415
    return ApfsBuilder, cut_apple_hfs


def hfs_image(out: Path, *graft: str) -> None:
    """A raw HFS+ volume of `graft` (mkisofs graft points "/name=/folder" or folders) made by xorriso."""
    _, cut_apple_hfs = _builders()
    iso = out.with_name(out.name + ".iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-graft-points", "-o", str(iso), *graft],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out.write_bytes(cut_apple_hfs(iso.read_bytes()))
    iso.unlink()


def big_data(size: int) -> bytes:
    return random.Random(23).randbytes(size)


def write_big_hfs(out: Path, size: int) -> None:
    folder = out.with_name(out.name + ".tree")
    folder.mkdir(exist_ok=True)
    (folder / "big.bin").write_bytes(big_data(size))
    hfs_image(out, str(folder))
    (folder / "big.bin").unlink()
    folder.rmdir()


def write_big_apfs(out: Path, size: int) -> None:
    ApfsBuilder, _ = _builders()
    b = ApfsBuilder(name="big")
    b.file("/big.bin", big_data(size))
    out.write_bytes(b.build())


def tree_graft(trees: list[str]) -> list[str]:
    return [f"/{Path(t).name}={t}" for t in trees]


def write_tree_apfs(out: Path, trees: list[str]) -> None:
    """The regular files, folders and symbolic links under `trees`, each tree a folder at the root named
    after its last component (the layout of tree_graft). The volume is case-insensitive, as macOS makes
    them: a name that differs from one already in its folder only in case (terminfo's A and a) is left
    out with what is below it, as copying the tree onto such a volume would leave it out."""
    ApfsBuilder, _ = _builders()
    b = ApfsBuilder(name="tree")
    left_out = []
    for tree in trees:
        top = "/" + Path(tree).name
        b.directory(top)
        for dirpath, dirnames, filenames in os.walk(tree):
            dirnames.sort()
            rel = os.path.relpath(dirpath, tree)
            inside = top if rel == "." else f"{top}/{rel}"
            for name in sorted(dirnames) + sorted(filenames):
                source = os.path.join(dirpath, name)
                path = f"{inside}/{name}"
                try:
                    if os.path.islink(source):
                        b.symlink(path, os.readlink(source))
                        if name in dirnames:
                            dirnames.remove(name)
                    elif os.path.isdir(source):
                        b.directory(path)
                    elif os.path.isfile(source):
                        try:
                            data = Path(source).read_bytes()
                        except OSError:
                            continue
                        b.file(path, data)
                except ValueError:
                    left_out.append(path)
                    if name in dirnames:
                        dirnames.remove(name)
    if left_out:
        print(f"  {len(left_out)} names left out of the APFS tree, each a second spelling of a name in its "
              f"folder (first: {left_out[0]})")
    out.write_bytes(b.build())


ASCII_FLAT_NAMES = "file-%06d.txt"


def write_flat_apfs(out: Path, count: int, pattern: str = ASCII_FLAT_NAMES) -> None:
    """One folder /flat of `count` small files named `pattern` % i."""
    ApfsBuilder, _ = _builders()
    rng = random.Random(count)
    b = ApfsBuilder(name="flat")
    b.directory("/flat")
    for i in range(count):
        b.file("/flat/" + pattern % i, rng.randbytes(rng.randrange(100, 3000)))
    out.write_bytes(b.build())


def flat_key(count: int, pattern: str = ASCII_FLAT_NAMES) -> str:
    """The input (and step) name of a flat folder: flat1000, or flat4000-<pattern's UTF-8 in hex>."""
    return f"flat{count}" if pattern == ASCII_FLAT_NAMES else f"flat{count}-{pattern.encode().hex()}"


def write_apfs_dmg(volume: Path, out: Path) -> None:
    import morv  # noqa: PLC0415

    builder = morv.DmgBuilder()
    builder.compression = "zlib"
    builder.add_partition("disk image (Apple_APFS : 1)", volume.read_bytes())
    builder.build(str(out))


def ensure_inputs(workdir: Path, cached, size: int, trees: list[str], flat_counts: list[int],
                  named_flats: list[tuple[int, str]] = ()) -> dict:
    tag = "-".join(Path(t).name for t in trees)
    inputs = {
        "big.hfs": cached(workdir / f"read-big-{size}.hfs", lambda out: write_big_hfs(out, size)),
        "big.apfs": cached(workdir / f"read-big-{size}.apfs", lambda out: write_big_apfs(out, size)),
        "tree.hfs": cached(workdir / f"read-tree-{tag}.hfs", lambda out: hfs_image(out, *tree_graft(trees)),
                           " ".join(trees)),
        "tree.apfs": cached(workdir / f"read-tree-{tag}.apfs", lambda out: write_tree_apfs(out, trees),
                            " ".join(trees)),
    }
    inputs["tree.dmg"] = cached(workdir / f"read-tree-{tag}-apfs.dmg",
                                lambda out: write_apfs_dmg(inputs["tree.apfs"], out))
    for n in flat_counts:
        inputs[f"flat{n}.apfs"] = cached(workdir / f"read-flat-{n}.apfs", lambda out, n=n: write_flat_apfs(out, n))
    for n, pattern in named_flats:
        key = flat_key(n, pattern)
        inputs[f"{key}.apfs"] = cached(workdir / f"read-{key}.apfs",
                                       lambda out, n=n, p=pattern: write_flat_apfs(out, n, p), pattern)
    return inputs


# ---- the measured process ----

CHILD_CODE = r"""
import json, stat, sys, time
tool, job, image = sys.argv[1], sys.argv[2], sys.argv[3]

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])

out = {}
if tool.startswith("morv"):
    import morv
    opener = morv.HfsVolume if tool == "morv-hfs" else morv.ApfsVolume
    start = time.perf_counter()
    with opener.open(image) as volume:
        if job == "big":
            before = status("VmRSS")
            data = volume.read_file("/big.bin")
            out = {"files": 1, "bytes": len(data), "growth_kib": status("VmHWM") - before}
        else:
            files = size = 0
            for entry in volume.walk():
                if entry.kind == "file":
                    files += 1
                    size += len(volume.read_file(entry.path))
            out = {"files": files, "bytes": size}
else:
    if tool == "pyfshfs":
        import pyfshfs
        start = time.perf_counter()
        volume = pyfshfs.volume()
        volume.open(image)
    else:
        import pyfsapfs
        start = time.perf_counter()
        container = pyfsapfs.container()
        container.open(image)
        volume = container.get_volume(0)
    if job == "big":
        entry = volume.get_file_entry_by_path("/big.bin")
        before = status("VmRSS")
        data = entry.read()
        out = {"files": 1, "bytes": len(data), "growth_kib": status("VmHWM") - before}
    else:
        files = size = 0
        pending = [volume.get_root_directory()]
        while pending:
            for sub in pending.pop().sub_file_entries:
                mode = sub.file_mode
                if stat.S_ISDIR(mode):
                    pending.append(sub)
                elif stat.S_ISREG(mode):
                    files += 1
                    size += len(sub.read())
        out = {"files": files, "bytes": size}
out["call"] = time.perf_counter() - start
print(json.dumps(out))
"""
