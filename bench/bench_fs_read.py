#!/usr/bin/env python3
"""Reading volumes file by file, beside libyal's readers and 7-Zip.

Jobs (each in a fresh process, best of --repeat runs; inputs are built once into --workdir and read from
the page cache):

  read.hfs / read.apfs      every regular file of an HFS+ / APFS volume of --trees, read with
                            HfsVolume / ApfsVolume.read_file over the volume's walk; pyfshfs / pyfsapfs
                            open each file by path and read it whole (optional: skipped when absent)
  flat.N                    every file of one flat APFS folder of N files, by path (ApfsVolume, pyfsapfs);
                            --flat-names sets the names' %-pattern (non-ASCII names take the Unicode hash)
  list.apfs / list.hfs      morv.open + filesystem() + walk() of the volume in a zlib disk image, against
                            `7zz l` of the same image

The APFS volumes come from the tests' ApfsBuilder, the HFS+ volume from xorriso.

  .venv/bin/python bench/bench_fs_read.py [--workdir DIR] [--repeat 3] [--only read,flat,list]
                                          [--flat-sizes 1000,4000] [--flat-names "é-%05d"]
"""

from __future__ import annotations

import argparse
import json
import os
import stat
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

DEFAULT_TREES = ["/usr/share/doc", "/usr/lib/python3"]
FLAT_SIZES = [1000, 4000, 16000]


# ---- inputs ----

def cached(path: Path, make) -> Path:
    if not path.exists():
        print(f"building {path} ...", file=sys.stderr, flush=True)
        partial = path.with_name(path.name + ".partial")
        make(partial)
        partial.rename(path)
    return path


def graft_name(tree: str) -> str:
    return Path(tree).name


def build_hfs(trees: list[str], out: Path) -> None:
    from builders.hfs import cut_apple_hfs  # noqa: PLC0415

    iso = out.with_name(out.name + ".iso")
    grafts = [f"/{graft_name(t)}={t}" for t in trees]
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-graft-points", "-o", str(iso), *grafts],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out.write_bytes(cut_apple_hfs(iso.read_bytes()))
    iso.unlink()


def build_apfs(trees: list[str], out: Path) -> None:
    from builders.apfs import ApfsBuilder  # noqa: PLC0415

    b = ApfsBuilder(name="bench")
    for tree in trees:
        top = "/" + graft_name(tree)
        b.directory(top)
        for dirpath, dirnames, filenames in os.walk(tree):
            rel = os.path.relpath(dirpath, tree)
            base = top if rel == "." else f"{top}/{rel}"
            dirnames.sort()
            for name in sorted(dirnames + filenames):
                full = os.path.join(dirpath, name)
                st = os.lstat(full)
                path = f"{base}/{name}"
                if stat.S_ISLNK(st.st_mode):
                    b.symlink(path, os.readlink(full))
                elif stat.S_ISDIR(st.st_mode):
                    b.directory(path)
                elif stat.S_ISREG(st.st_mode):
                    with open(full, "rb") as f:
                        b.file(path, f.read())
    out.write_bytes(b.build())


def build_flat(n: int, pattern: str, out: Path) -> None:
    from builders.apfs import ApfsBuilder  # noqa: PLC0415

    b = ApfsBuilder(name="flat")
    b.directory("/flat")
    for i in range(n):
        b.file("/flat/" + pattern % i, f"{i}\n".encode())
    out.write_bytes(b.build())


def build_dmg(volume: Path, partition: str, out: Path) -> None:
    import morv  # noqa: PLC0415

    builder = morv.DmgBuilder()
    builder.compression = "zlib"
    builder.add_partition(partition, volume.read_bytes())
    builder.build(str(out))


# ---- the measured processes: each prints one JSON object whose "call" is the measured time ----

MORV_READ = r"""
import json, sys, time
import morv
kind, image = sys.argv[1], sys.argv[2]
start = time.perf_counter()
volume = (morv.HfsVolume if kind == "hfs" else morv.ApfsVolume).open(image)
files = size = 0
for e in volume.walk():
    if e.kind == "file":
        size += len(volume.read_file(e.path))
        files += 1
print(json.dumps({"call": time.perf_counter() - start, "files": files, "bytes": size}))
"""

# The libyal readers have no walk of their own: the tree is gathered by recursion first, then each file is
# opened by path and read whole, as the morv job does.
LIBYAL_READ = r"""
import json, sys, time
kind, image = sys.argv[1], sys.argv[2]
start = time.perf_counter()
if kind == "hfs":
    import pyfshfs
    volume = pyfshfs.volume(); volume.open(image)
    root = volume.get_root_directory()
    by_path = volume.get_file_entry_by_path
else:
    import pyfsapfs
    container = pyfsapfs.container(); container.open(image)
    volume = container.get_volume(0)
    root = volume.get_root_directory()
    by_path = volume.get_file_entry_by_path
paths = []
def visit(entry, prefix):
    for sub in entry.sub_file_entries:
        path = prefix + "/" + sub.name
        if sub.number_of_sub_file_entries or sub.file_mode & 0o170000 == 0o040000:
            visit(sub, path)
        elif sub.file_mode & 0o170000 == 0o100000:
            paths.append(path)
visit(root, "")
size = 0
for path in paths:
    entry = by_path(path)
    size += len(entry.read())
print(json.dumps({"call": time.perf_counter() - start, "files": len(paths), "bytes": size}))
"""

MORV_FLAT = r"""
import json, sys, time
import morv
image = sys.argv[1]
start = time.perf_counter()
volume = morv.ApfsVolume.open(image)
names = [e.name for e in volume.list_directory("/flat")]
size = sum(len(volume.read_file("/flat/" + n)) for n in names)
print(json.dumps({"call": time.perf_counter() - start, "files": len(names), "bytes": size}))
"""

LIBYAL_FLAT = r"""
import json, sys, time
import pyfsapfs
image = sys.argv[1]
start = time.perf_counter()
container = pyfsapfs.container(); container.open(image)
volume = container.get_volume(0)
names = [e.name for e in volume.get_file_entry_by_path("/flat").sub_file_entries]
size = 0
for n in names:
    size += len(volume.get_file_entry_by_path("/flat/" + n).read())
print(json.dumps({"call": time.perf_counter() - start, "files": len(names), "bytes": size}))
"""

MORV_LIST = r"""
import json, sys, time
import morv
image = sys.argv[1]
start = time.perf_counter()
with morv.open(image) as pipeline:
    fs = pipeline.filesystem()
with fs:
    n = len(fs.walk())
print(json.dumps({"call": time.perf_counter() - start, "entries": n}))
"""


def have(module: str) -> bool:
    return subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode == 0


def run_python(code: str, *args) -> dict:
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def run_tool(cmd: list[str]) -> dict:
    import time  # noqa: PLC0415

    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"call": time.perf_counter() - start}


def best(repeat: int, job) -> dict:
    runs = [job() for _ in range(repeat)]
    return min(runs, key=lambda r: r["call"])


def warm(path: Path) -> None:
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def row(name: str, ours: dict, ref_name: str, ref: dict | None, detail: str = "") -> None:
    if ref is None:
        print(f"{name:<14} morv {ours['call']:8.3f} s   {ref_name:<9} (not installed)   {detail}")
        return
    ratio = ours["call"] / ref["call"] if ref["call"] else float("inf")
    print(f"{name:<14} morv {ours['call']:8.3f} s   {ref_name:<9} {ref['call']:8.3f} s   {ratio:5.2f}x   {detail}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workdir", type=Path, default=Path("/tmp/morv-bench-fs"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--trees", nargs="+", default=DEFAULT_TREES)
    parser.add_argument("--only", default="read,flat,list")
    parser.add_argument("--flat-names", default="file-%06d.txt")
    parser.add_argument("--flat-sizes", type=lambda s: [int(n) for n in s.split(",")], default=FLAT_SIZES)
    args = parser.parse_args()
    jobs = set(args.only.split(","))
    args.workdir.mkdir(parents=True, exist_ok=True)
    w = args.workdir
    hfs = cached(w / "tree.hfs", lambda out: build_hfs(args.trees, out))
    apfs = cached(w / "tree.apfs", lambda out: build_apfs(args.trees, out))
    libyal = {"hfs": have("pyfshfs"), "apfs": have("pyfsapfs")}

    if "read" in jobs:
        for kind, image in (("hfs", hfs), ("apfs", apfs)):
            warm(image)
            ours = best(args.repeat, lambda: run_python(MORV_READ, kind, image))
            ref = best(args.repeat, lambda: run_python(LIBYAL_READ, kind, image)) if libyal[kind] else None
            row(f"read.{kind}", ours, "pyfs" + kind, ref, f"{ours['files']} files, {ours['bytes']} bytes")
    if "flat" in jobs:
        tag = "" if args.flat_names == "file-%06d.txt" else "-" + args.flat_names.encode().hex()
        for n in args.flat_sizes:
            image = cached(w / f"flat-{n}{tag}.apfs", lambda out: build_flat(n, args.flat_names, out))
            warm(image)
            ours = best(args.repeat, lambda: run_python(MORV_FLAT, image))
            ref = best(args.repeat, lambda: run_python(LIBYAL_FLAT, image)) if libyal["apfs"] else None
            row(f"flat.{n}", ours, "pyfsapfs", ref, args.flat_names if tag else "")
    if "list" in jobs:
        for kind, volume, partition in (("apfs", apfs, "disk image (Apple_APFS : 1)"),
                                        ("hfs", hfs, "disk image (Apple_HFS : 1)")):
            image = cached(w / f"tree-{kind}.dmg", lambda out: build_dmg(volume, partition, out))
            warm(image)
            ours = best(args.repeat, lambda: run_python(MORV_LIST, image))
            ref = best(args.repeat, lambda: run_tool(["7zz", "l", str(image)]))
            row(f"list.{kind}", ours, "7zz l", ref, f"{ours['entries']} entries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
