"""Every benchmark in one run, against the reference tools measured in the same run, as one markdown table.

The inputs are built once into --workdir (default bench/.inputs, git-ignored) and reused by later runs:

  dmg      a zlib disk image of disk-like data (the system's files one after the other, with stretches of
           zeros), in 1 MiB runs as hdiutil writes them, plus a second partition of its first eighth
           (bench_dmg_extract.py builds it); and the raw data itself, for DmgBuilder
  tree     an HFS+ volume of the files under --tree made by xorriso, wrapped by DmgBuilder with zlib
  payload  a newc cpio of the files under /usr/lib and /usr/share and its PBZX stream (bench_pbzx.py)
  xar      a XAR archive of --tree written by bsdtar (gzip-compressed entries, bsdtar's default)
  pkg      a flat installer package (bsdtar, entries stored) whose Payload is the payload's PBZX stream,
           in an HFS+ volume (xorriso) in a zlib disk image (DmgBuilder)
  read     one large file on raw HFS+ and APFS volumes, a tree of files as HFS+ and APFS volumes (the APFS
           one also in a zlib disk image) and flat APFS folders, of ASCII names and of --flat-names
           (bench_read.py); pyfshfs and pyfsapfs are the references, read in the same run
  real     the image of the tree group (real files of this machine, not padded data) decoded whole

Every figure is a fresh process run under GNU time (wall seconds and peak resident memory); the pool
takes its size from the CPUs a process may use when it starts, so one-CPU runs are pinned with taskset
before anything runs. Inputs are read into the page cache first; every extraction goes into the same
fresh directory under --workdir (the previous tree deleted and `sync` run first, untimed). --repeat
passes go round the whole plan, so a burst of other work falls on every tool alike; each figure is the
median of its runs, with their range. Both sides of a ratio are timed the same way: against a program
(7zz, bsdtar, xz, ...), whole process against whole process, interpreter start-up and import included;
against a library read in the same kind of Python process (pyfshfs, pyfsapfs) and between morv's own
modes, the timed calls against the timed calls.

    .venv/bin/python bench/run_all.py                 # the full set: 1 GiB inputs, the tree /usr/share
    .venv/bin/python bench/run_all.py --quick         # a smoke run on small inputs (about a minute)
    .venv/bin/python bench/run_all.py --only fs cpio --repeat 3
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import stat
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_dmg_build  # noqa: E402
import bench_dmg_extract  # noqa: E402
import bench_pbzx  # noqa: E402
import bench_read  # noqa: E402
from benchlib import fresh_dir, parse_size, pinned, require_gnu_time, timed  # noqa: E402

GROUPS = ["dmg", "build", "fs", "pbzx", "cpio", "xar", "pkg", "read", "real"]
PRESETS = {
    "full": {"dmg_size": "1G", "build_size": "1G", "cpio_size_mb": 1024, "tree": "/usr/share",
             "read_size": "192M", "read_tree": bench_read.DEFAULT_TREES, "flat_counts": [1000, 4000, 16000],
             "flat_names_count": 4000},
    "quick": {"dmg_size": "32M", "build_size": "32M", "cpio_size_mb": 16, "tree": "/usr/share/i18n",
              "read_size": "8M", "read_tree": ["/usr/share/i18n"], "flat_counts": [200, 800], "flat_names_count": 800},
}
REFERENCE_TOOLS = ["7zz", "dmg2img", "xz", "bsdtar", "cpio", "xorriso", "taskset", "sync"]

# ---- inputs ----


def cached(path: Path, make, source: str = "") -> Path:
    """`path`, made by `make(partial)` into a neighbouring file and renamed when it is not there yet, so
    that an interrupted build is never taken for an input."""
    if not path.exists():
        print(f"building {path}{' from ' + source if source else ''} ...", flush=True)
        partial = path.with_name(path.name + ".partial")
        make(partial)
        partial.rename(path)
    return path


def ensure_dmg(workdir: Path, size: int) -> Path:
    return cached(workdir / f"extract-zlib-{size}.dmg", lambda out: bench_dmg_extract.build_image(out, "zlib", size))


def ensure_build_input(workdir: Path, size: int) -> Path:
    return cached(workdir / f"build-input-{size}.bin", lambda out: bench_dmg_build.make_input(out, size))


def tree_tag(tree: str) -> str:
    return tree.strip("/").replace("/", "-") or "root"


def write_tree_image(tree: str, out: Path) -> None:
    """The files under `tree` as an HFS+ volume (xorriso) in a zlib disk image (DmgBuilder)."""
    import morv  # noqa: PLC0415

    sys.path.insert(0, str(HERE.parent / "tests"))
    from builders.hfs import cut_apple_hfs  # noqa: PLC0415

    iso = out.with_name(out.name + ".iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-o", str(iso), tree], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    volume = cut_apple_hfs(iso.read_bytes())
    iso.unlink()
    builder = morv.DmgBuilder()
    builder.compression = "zlib"
    builder.add_partition("disk image (Apple_HFS : 1)", volume)
    del volume
    builder.build(str(out))


def ensure_tree_image(workdir: Path, tree: str) -> Path:
    return cached(workdir / f"tree-{tree_tag(tree)}.dmg", lambda out: write_tree_image(tree, out), tree)


def ensure_xar(workdir: Path, tree: str) -> Path:
    return cached(workdir / f"tree-{tree_tag(tree)}.xar", lambda out: subprocess.run(
        ["bsdtar", "--format", "xar", "-cf", str(out), "-C", tree, "."], check=True), tree)


def write_pkg_image(workdir: Path, pbzx: Path, out: Path) -> None:
    """A disk image holding /Payload.pkg, a flat package whose Payload is `pbzx`, stored."""
    folder = workdir / "pkg-tree"
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "pkg").mkdir(parents=True)
    (folder / "volume").mkdir()
    (folder / "pkg" / "PackageInfo").write_text('<pkg-info identifier="org.example.bench" version="1"/>\n')
    os.link(pbzx, folder / "pkg" / "Payload")
    subprocess.run(["bsdtar", "--format", "xar", "--options", "xar:compression=none", "-cf",
                    str(folder / "volume" / "Payload.pkg"), "-C", str(folder / "pkg"), "PackageInfo", "Payload"],
                   check=True)
    write_tree_image(str(folder / "volume"), out)
    shutil.rmtree(folder)


def ensure_pkg_image(workdir: Path, payload: dict) -> Path:
    return cached(workdir / f"pkg-{payload['pbzx'].stem}.dmg",
                  lambda out: write_pkg_image(workdir, payload["pbzx"], out))


def warm(*paths: Path) -> None:
    """Into the page cache, so that every tool reads its input from memory."""
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


# ---- the measured processes ----

# Each prints one JSON object: "call" is the time of the calls being measured.
DMG_CODE = bench_dmg_extract.CHILD_CODE

FS_CODE = r"""
import json, sys, time
import morv
image, job, mode, dest = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
start = time.perf_counter()
if job == "decode":
    with morv.DmgArchive.open(image) as archive:
        n = len(archive.extract_main_partition())
    out = {"bytes": n}
else:
    with morv.open(image) as pipeline:
        fs = pipeline.filesystem(mode)
    with fs:
        if job == "walk":
            out = {"entries": len(fs.walk())}
        else:
            s = fs.extract_all(dest)
            out = {"files": s.files, "dirs": s.dirs, "bytes": s.bytes}
out["call"] = time.perf_counter() - start
print(json.dumps(out))
"""

XAR_CODE = r"""
import json, sys, time
import morv
path, dest = sys.argv[1], sys.argv[2]
start = time.perf_counter()
with morv.XarArchive.open(path) as archive:
    s = archive.extract_all(dest)
print(json.dumps({"call": time.perf_counter() - start, "files": s.files, "dirs": s.dirs, "bytes": s.bytes}))
"""


PKG_CODE = r"""
import json, sys, time
import morv
image, streaming = sys.argv[1], sys.argv[2] == "1"
start = time.perf_counter()
with morv.open(image) as pipeline:
    fs = pipeline.filesystem()
with fs, fs.open_pkg("/Payload.pkg", streaming=streaming) as pkg:
    n = pkg.payload("").decompressed_size
print(json.dumps({"call": time.perf_counter() - start, "bytes": n}))
"""


def python(code: str, *args) -> list[str]:
    return [sys.executable, "-c", code, *map(str, args)]


def tree_summary(root: Path) -> tuple[int, int, int, int, int]:
    """Non-empty regular files, directories, file bytes, symbolic links and empty files under `root` (a
    link to a directory counts as a link, not as a directory)."""
    files = dirs = size = links = empty = 0
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            st = os.lstat(os.path.join(dirpath, name))
            if stat.S_ISLNK(st.st_mode):
                links += 1
            elif stat.S_ISDIR(st.st_mode):
                dirs += 1
            elif stat.S_ISREG(st.st_mode):
                files += st.st_size > 0
                empty += st.st_size == 0
                size += st.st_size
    return files, dirs, size, links, empty


def tree_root(dest: Path, extras: str) -> Path:
    """Where a tool's tree starts, what it adds to the archive's own entries left out: 7-Zip puts a
    volume's files in a folder named after the volume ("volume") and writes a XAR's table of contents
    out as a file ("toc")."""
    if extras == "volume":
        inner = list(dest.iterdir())
        if len(inner) == 1 and inner[0].is_dir():
            return inner[0]
    if extras == "toc":
        (dest / "[TOC].xml").unlink(missing_ok=True)
    return dest


class Bench:
    """Every run of every measurement, keyed by name."""

    def __init__(self, one_cpu: list[int]):
        self.one_cpu = one_cpu
        self.runs: dict[str, list[dict]] = {}

    def run(self, key: str, cmd: list[str], cpus: str = "all", dest: Path | None = None, stdin: Path | None = None,
            cwd_dest: bool = False, stdout_null: bool = False, call_key: str = "call", extras: str = "",
            ok_codes=(0,)) -> dict:
        if dest is not None:
            fresh_dir(dest)
        pin = self.one_cpu if cpus == "1" else None
        load = os.getloadavg()[0]
        stdin_f = open(stdin, "rb") if stdin else None  # noqa: SIM115
        null = open(os.devnull, "wb") if stdout_null else None  # noqa: SIM115
        try:
            kwargs = {"stdout": null} if null else {}
            seconds, rss, text = timed(pinned(cmd, pin), stdin=stdin_f, cwd=dest if cwd_dest else None,
                                       ok_codes=ok_codes, **kwargs)
        finally:
            for f in (stdin_f, null):
                if f:
                    f.close()
        out = json.loads(text) if text.strip().startswith("{") else {}
        r = {"seconds": seconds, "call": out.get(call_key), "rss_kib": rss, "load": load, "cpus": cpus, "out": out}
        if dest is not None:
            r["tree"] = tree_summary(tree_root(dest, extras))
        self.runs.setdefault(key, []).append(r)
        return r

    def summary(self) -> dict[str, dict]:
        return {key: summarize(runs) for key, runs in self.runs.items()}


def summarize(runs: list[dict]) -> dict:
    """The median of each figure over the runs, with the range of the times; what the run printed comes
    from the run nearest the median process time."""
    seconds = [r["seconds"] for r in runs]
    calls = [r["call"] for r in runs if r["call"] is not None]
    middle = statistics.median(seconds)
    nearest = min(runs, key=lambda r: abs(r["seconds"] - middle))
    out = {
        "seconds": middle, "seconds_range": (min(seconds), max(seconds)),
        "call": statistics.median(calls) if len(calls) == len(runs) else None,
        "call_range": (min(calls), max(calls)) if len(calls) == len(runs) else None,
        "rss_kib": statistics.median(r["rss_kib"] for r in runs), "load": statistics.median(r["load"] for r in runs),
        "cpus": nearest["cpus"], "out": nearest["out"], "runs": len(runs),
    }
    if "tree" in nearest:
        out["tree"] = nearest["tree"]
    return out


# ---- the plan: (key, command builder) per group, and the table rows built from the keys ----


def step(key: str, cmd: list[str], **options) -> tuple[str, list[str], dict]:
    return key, cmd, options


def plan_for(groups, inputs, dest: Path):
    """Every measurement as (key, command, options for Bench.run), in the order one pass runs them."""
    steps = []
    if "dmg" in groups:
        image = inputs["dmg"]
        steps += [
            step("dmg.parallel.all", python(DMG_CODE, image, "parallel", 0)),
            step("dmg.parallel.1", python(DMG_CODE, image, "parallel", 0), cpus="1"),
            step("dmg.sequential.all", python(DMG_CODE, image, "sequential", 0)),
            step("dmg.sequential.1", python(DMG_CODE, image, "sequential", 0), cpus="1"),
            step("dmg.sequential-small.all", python(DMG_CODE, image, "sequential", 1)),
            step("dmg.file.all", python(DMG_CODE, image, "file", 0, dest.parent / "partition.img")),
            step("dmg.file-small.all", python(DMG_CODE, image, "file", 1, dest.parent / "partition.img")),
            step("dmg.7zz.all", ["7zz", "x", "-tdmg", "-so", str(image), "0.hfs"], stdout_null=True),
            step("dmg.7zz.1", ["7zz", "x", "-tdmg", "-so", str(image), "0.hfs"], cpus="1", stdout_null=True),
            step("dmg.dmg2img.1", ["dmg2img", "-s", "-p", "0", "-i", str(image), "-o", os.devnull], cpus="1"),
        ]
    if "build" in groups:
        source = inputs["build"]
        out = dest.parent / "build-out.dmg"
        cmd = [sys.executable, str(HERE / "bench_dmg_build.py"), "--child", "--codec", "zlib", "--level", "6",
               "--input", str(source), "--output", str(out)]
        # The child prints its own timing of DmgBuilder.build as "seconds".
        steps += [("build.zlib.all", cmd, {"call_key": "seconds"}),
                  step("build.zlib.1", cmd, cpus="1", call_key="seconds")]
    if "fs" in groups:
        image = inputs["fs"]
        steps += [
            step("fs.decode.morv", python(FS_CODE, image, "decode", "-", "-")),
            step("fs.decode.7zz", ["7zz", "t", str(image)]),
            step("fs.walk.temp_file", python(FS_CODE, image, "walk", "temp_file", "-")),
            step("fs.walk.in_memory", python(FS_CODE, image, "walk", "in_memory", "-")),
            step("fs.walk.7zz", ["7zz", "l", str(image)]),
            step("fs.extract.temp_file", python(FS_CODE, image, "extract", "temp_file", dest), dest=dest),
            step("fs.extract.in_memory", python(FS_CODE, image, "extract", "in_memory", dest), dest=dest),
            # 7-Zip leaves out the symbolic links whose targets climb out with ".." and says so with status
            # 2; morv creates no symbolic links at all.
            step("fs.extract.7zz", ["7zz", "x", "-y", f"-o{dest}", str(image)], dest=dest, extras="volume",
                 ok_codes=(0, 2)),
        ]
    if "pbzx" in groups:
        p = inputs["payload"]
        steps += [
            step("pbzx.morv.all", python(bench_pbzx.DECODE_CODE, p["pbzx"], "0")),
            step("pbzx.morv.1", python(bench_pbzx.DECODE_CODE, p["pbzx"], "0"), cpus="1"),
            step("pbzx.xz.1", ["xz", "-dc", "-T1", str(p["xz"])], cpus="1", stdout_null=True),
        ]
    if "cpio" in groups:
        p = inputs["payload"]
        steps += [
            step("cpio.morv.all", python(bench_pbzx.EXTRACT_CODE, p["cpio"], dest), dest=dest),
            step("cpio.morv.1", python(bench_pbzx.EXTRACT_CODE, p["cpio"], dest), cpus="1", dest=dest),
            step("cpio.bsdtar.all", ["bsdtar", "-xf", str(p["cpio"]), "-C", str(dest)], dest=dest),
            step("cpio.cpio.all", ["cpio", "-idm", "--quiet"], dest=dest, stdin=p["cpio"], cwd_dest=True),
        ]
    if "xar" in groups:
        x = inputs["xar"]
        steps += [
            step("xar.morv.all", python(XAR_CODE, x, dest), dest=dest),
            step("xar.bsdtar.all", ["bsdtar", "-xf", str(x), "-C", str(dest)], dest=dest),
            step("xar.7zz.all", ["7zz", "x", "-y", f"-o{dest}", str(x)], dest=dest, extras="toc", ok_codes=(0, 2)),
        ]
    if "pkg" in groups:
        image = inputs["pkg"]
        steps += [
            step("pkg.streaming", python(PKG_CODE, image, "1")),
            step("pkg.in_memory", python(PKG_CODE, image, "0")),
        ]
    if "read" in groups:
        r = inputs["read"]
        hfs_ref = bench_read.reference_missing("hfs") is None
        apfs_ref = bench_read.reference_missing("apfs") is None

        def read_steps(key: str, job: str, image: Path, kind: str) -> list:
            tools = [f"morv-{kind}"] + ([REFERENCE_READERS[kind]] if (hfs_ref if kind == "hfs" else apfs_ref) else [])
            return [step(f"read.{key}.{'morv' if t.startswith('morv') else t}",
                         python(bench_read.CHILD_CODE, t, job, image)) for t in tools]

        steps += read_steps("big.hfs", "big", r["big.hfs"], "hfs")
        steps += read_steps("big.apfs", "big", r["big.apfs"], "apfs")
        steps += read_steps("tree.hfs", "all", r["tree.hfs"], "hfs")
        steps += read_steps("tree.apfs", "all", r["tree.apfs"], "apfs")
        for n in FLAT_COUNTS:
            steps += read_steps(f"flat{n}.apfs", "all", r[f"flat{n}.apfs"], "apfs")
        for n, pattern in NAMED_FLATS:
            key = bench_read.flat_key(n, pattern)
            steps += read_steps(f"{key}.apfs", "all", r[f"{key}.apfs"], "apfs")
        steps += [
            step("read.list.morv", python(FS_CODE, r["tree.dmg"], "walk", "temp_file", "-")),
            step("read.list.7zz", ["7zz", "l", str(r["tree.dmg"])]),
        ]
    if "real" in groups:
        image = inputs["real"]
        steps += [
            step("real.parallel.all", python(DMG_CODE, image, "parallel", 0)),
            step("real.7zz.all", ["7zz", "x", "-tdmg", "-so", str(image), "0.hfs"], stdout_null=True),
            step("real.dmg2img.1", ["dmg2img", "-s", "-p", "0", "-i", str(image), "-o", os.devnull], cpus="1"),
        ]
    return steps


REFERENCE_READERS = {"hfs": "pyfshfs", "apfs": "pyfsapfs"}
# The flat-folder sizes of the `read` group (set from the preset or --flat-counts), and its folders of
# other names: (file count, name pattern), from --flat-names and --flat-names-count.
FLAT_COUNTS: list[int] = []
NAMED_FLATS: list[tuple[int, str]] = []


def read_rows() -> list[tuple]:
    rows = [
        ("read", "read_file of one large file, HFS+", "read.big.hfs.morv", "read.big.hfs.pyfshfs", ">= 1", "call"),
        ("read", "read_file of one large file, HFS+, memory", "read.big.hfs.morv", "read.big.hfs.pyfshfs",
         "<= 1.15 x the file", "growth"),
        ("read", "read_file of one large file, APFS", "read.big.apfs.morv", "read.big.apfs.pyfsapfs", ">= 1", "call"),
        ("read", "read_file of one large file, APFS, memory", "read.big.apfs.morv", "read.big.apfs.pyfsapfs",
         "<= 1.15 x the file", "growth"),
        ("read", "every file of a volume over its walk, HFS+", "read.tree.hfs.morv", "read.tree.hfs.pyfshfs",
         ">= 0.5", "call"),
        ("read", "every file of a volume over its walk, APFS", "read.tree.apfs.morv", "read.tree.apfs.pyfsapfs",
         ">= 0.5", "call"),
    ]
    rows += [("read", f"every file of one flat APFS folder, {n:,} files", f"read.flat{n}.apfs.morv",
              f"read.flat{n}.apfs.pyfsapfs", ">= 0.5", "call") for n in FLAT_COUNTS]
    for n, pattern in NAMED_FLATS:
        key = bench_read.flat_key(n, pattern)
        rows.append(("read", f"every file of one flat APFS folder, {n:,} files named {pattern}",
                     f"read.{key}.apfs.morv", f"read.{key}.apfs.pyfsapfs", ">= 0.5", "call"))
    rows.append(("read", "open + filesystem() + walk(), APFS in a zlib image", "read.list.morv", "read.list.7zz",
                 ">= 0.8", "speed"))
    return rows


# (group, job, morv key, reference key or None, target text, ratio kind)
#   "speed": the reference program's process over morv's process (medians); "call": the reference
#   library's calls over morv's calls, each timed inside its own Python process; "scaling": the one-CPU
#   call over the all-CPU call, per core; "throughput": morv's other mode's call over this one's.
ROWS = [
    ("dmg", "decode the partition into memory", "dmg.parallel.all", "dmg.7zz.all", "", "speed"),
    ("dmg", "decode the partition into memory", "dmg.parallel.all", "dmg.dmg2img.1", "", "speed"),
    ("dmg", "decode the partition, scaling", "dmg.parallel.all", "dmg.parallel.1", ">= 0.7 x cores", "scaling"),
    ("dmg", "decode to a sink (temporary-file mode), one CPU", "dmg.sequential.1", "dmg.7zz.1", ">= 3", "speed"),
    ("dmg", "decode to a sink (temporary-file mode)", "dmg.sequential.all", "dmg.7zz.all", "", "speed"),
    ("dmg", "decode to a sink / into memory", "dmg.sequential.all", "dmg.parallel.all", ">= 0.7", "throughput"),
    ("dmg", "decode to a sink, 1/8 of the partition (memory)", "dmg.sequential-small.all", None, "", "memory"),
    ("dmg", "decode into a new file (temporary-file mode)", "dmg.file.all", "dmg.7zz.all", "", "speed"),
    ("dmg", "decode into a new file / into memory", "dmg.file.all", "dmg.parallel.all", ">= 0.7", "throughput"),
    ("dmg", "decode into a new file, 1/8 of the partition (memory)", "dmg.file-small.all", None, "", "memory"),
    ("build", "DmgBuilder.build, zlib, scaling", "build.zlib.all", "build.zlib.1", ">= 0.7 x cores", "scaling"),
    ("fs", "decode the partition into memory (extract_main_partition)", "fs.decode.morv", "fs.decode.7zz", "", "speed"),
    ("fs", "open + filesystem() + walk(), temporary file", "fs.walk.temp_file", "fs.walk.7zz", ">= 1", "speed"),
    ("fs", "open + filesystem() + walk(), in memory", "fs.walk.in_memory", "fs.walk.7zz", "", "speed"),
    ("fs", "open + filesystem() + extract_all, temporary file", "fs.extract.temp_file", "fs.extract.7zz", ">= 3",
     "speed"),
    ("fs", "open + filesystem() + extract_all, in memory", "fs.extract.in_memory", "fs.extract.7zz", ">= 3", "speed"),
    ("pbzx", "PBZX decode (Archive.open), one CPU", "pbzx.morv.1", "pbzx.xz.1", ">= 0.9", "speed"),
    ("pbzx", "PBZX decode (Archive.open)", "pbzx.morv.all", "pbzx.xz.1", "", "speed"),
    ("pbzx", "PBZX decode, scaling", "pbzx.morv.all", "pbzx.morv.1", ">= 0.7 x cores", "scaling"),
    ("cpio", "cpio extract_all", "cpio.morv.all", "cpio.bsdtar.all", ">= 2", "speed"),
    ("cpio", "cpio extract_all, one CPU", "cpio.morv.1", "cpio.bsdtar.all", "", "speed"),
    ("cpio", "cpio extract_all", "cpio.morv.all", "cpio.cpio.all", "", "speed"),
    ("xar", "XAR extract_all", "xar.morv.all", "xar.bsdtar.all", "", "speed"),
    ("xar", "XAR extract_all", "xar.morv.all", "xar.7zz.all", "", "speed"),
    ("pkg", "package payload (open + open_pkg + payload), memory", "pkg.streaming", "pkg.in_memory", "", "memory"),
    ("real", "decode a partition of real files into memory", "real.parallel.all", "real.7zz.all", "", "speed"),
    ("real", "decode a partition of real files into memory", "real.parallel.all", "real.dmg2img.1", "", "speed"),
]

LABELS = {
    "dmg.7zz": "7zz x -so", "dmg.dmg2img": "dmg2img", "dmg.parallel": "morv in memory",
    "dmg.sequential": "morv to a sink", "dmg.file": "morv into a file", "build.zlib": "morv",
    "fs.decode.7zz": "7zz t", "fs.walk.7zz": "7zz l", "fs.extract.7zz": "7zz x", "pbzx.xz": "xz -dc -T1",
    "pbzx.morv": "morv", "cpio.bsdtar": "bsdtar -xf", "cpio.cpio": "cpio -idm", "xar.bsdtar": "bsdtar -xf",
    "xar.7zz": "7zz x", "pkg.streaming": "morv, streamed package", "pkg.in_memory": "morv, package in memory",
    "read.list.7zz": "7zz l", "real.parallel": "morv in memory", "real.7zz": "7zz x -so", "real.dmg2img": "dmg2img",
}


def label(key: str) -> str:
    stem, _, last = key.rpartition(".")
    if last not in ("1", "all"):
        stem = key
    if key.startswith("read.") and last in REFERENCE_READERS.values():
        return last
    name = LABELS.get(stem, LABELS.get(".".join(key.split(".")[:2]), "morv"))
    return f"{name} ({'1 CPU' if last == '1' else 'all'})" if last in ("1", "all") else name


def span(r: dict, which: str) -> str:
    """A median with the range of its runs, as 0.297 [0.290-0.310]; the range left out for one run."""
    low, high = r[f"{which}_range"]
    return f"{r[which]:.3f}" + (f" [{low:.3f}-{high:.3f}]" if r["runs"] > 1 else "")


def cell_seconds(r: dict, compared: str) -> str:
    """The figure that the row compares first, with its range; the other one (process or calls) after it."""
    if r["call"] is None:
        return span(r, "seconds")
    if compared == "seconds":
        return f"{span(r, 'seconds')} (calls {r['call']:.3f})"
    return f"{span(r, 'call')} (process {r['seconds']:.3f})"


def table(summary: dict, cores: int) -> list[str]:
    lines = [
        "| job | morv | s | peak MiB | reference | s | peak MiB | ratio | target | load |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for group, job, mkey, rkey, target, kind in ROWS + read_rows():
        m = summary.get(mkey)
        if m is None:
            continue
        r = summary.get(rkey) if rkey else None
        # A reference reader that is not installed leaves morv's figure in the table on its own.
        if rkey and r is None and group != "read":
            continue
        # A program is timed as a whole process, so morv is too; everything else by its timed calls.
        compared = "seconds" if kind == "speed" or m["call"] is None else "call"
        msec = m[compared]
        ratio = ""
        if r is not None:
            rsec = r[compared] if r[compared] is not None else r["seconds"]
            if kind in ("speed", "throughput"):
                ratio = f"{rsec / msec:.2f}x"
            elif kind == "scaling":
                ratio = f"{rsec / msec:.2f}x = {rsec / msec / cores:.2f} x cores"
            elif kind == "memory":
                ratio = f"{r['rss_kib'] / m['rss_kib']:.2f}x less memory"
            elif kind == "call":
                ratio = f"{rsec / msec:.2f}x" if rsec >= msec / 10 else f"{rsec / msec:.3f}x"
        if kind == "growth":
            # Peak memory growth of the read over the file's size, morv's and then the reference's.
            grown = [x["out"]["growth_kib"] * 1024 / x["out"]["bytes"] for x in (m, r) if x is not None]
            ratio = " / ".join(f"{g:.2f}x the file" for g in grown)
        ref = (f"| {label(rkey)} | {cell_seconds(r, compared)} | {r['rss_kib'] / 1024:.1f} " if r is not None
               else "| - | - | - ")
        loads = f"{m['load']:.1f}" + (f" / {r['load']:.1f}" if r is not None else "")
        lines.append(f"| {job} | {label(mkey)} | {cell_seconds(m, compared)} | {m['rss_kib'] / 1024:.1f} {ref}"
                     f"| {ratio} | {target} | {loads} |")
    return lines


def check_trees(summary: dict) -> list[str]:
    """Extractions of one input must agree on non-empty files, directories and bytes; symbolic links and
    empty files are only shown (morv creates no links; 7-Zip writes an empty file for each link it
    refuses to create)."""
    notes = []
    for prefix in ("fs.extract", "cpio", "xar"):
        trees = {k: tuple(v["tree"]) for k, v in summary.items() if k.startswith(prefix) and "tree" in v}
        if len({t[:3] for t in trees.values()}) > 1:
            notes.append(f"warning: the {prefix} trees differ (files, directories, bytes, links, empty files):"
                         f" {trees}")
    # The readers of one volume must read the same files and bytes.
    reads: dict[str, dict] = {}
    for k, v in summary.items():
        if k.startswith("read.") and "files" in v["out"] and k.count(".") == 3:
            reads.setdefault(k.rsplit(".", 1)[0], {})[k] = (v["out"]["files"], v["out"]["bytes"])
    for volume, found in reads.items():
        if len(set(found.values())) > 1:
            notes.append(f"warning: the readers of {volume} disagree (files, bytes): {found}")
    return notes


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small inputs, for a smoke run")
    parser.add_argument("--only", nargs="+", choices=GROUPS, help=f"groups to run (default: all of {GROUPS})")
    parser.add_argument("--dmg-size", help="partition of the decode benchmark (default 1G; quick 32M)")
    parser.add_argument("--build-size", help="input of the build benchmark (default 1G; quick 32M)")
    parser.add_argument("--cpio-size-mb", type=int, help="cpio of the payload benchmarks (default 1024; quick 16)")
    parser.add_argument("--tree", help="folder made into the many-file image and the XAR (default /usr/share)")
    parser.add_argument("--read-size", help="the large file of the read group (default 192M; quick 8M)")
    parser.add_argument("--read-tree", nargs="+", help="folders made into the read group's volumes"
                        " (default /usr/share/doc /usr/lib/python3)")
    parser.add_argument("--flat-counts", nargs="+", type=int, help="files in the flat APFS folders of the read"
                        " group (default 1000 4000 16000)")
    parser.add_argument("--flat-names", nargs="*", default=["é-%05d"],
                        help="%%-patterns of the names of further flat APFS folders (default é-%%05d; none: no such"
                        " folder)")
    parser.add_argument("--flat-names-count", type=int, help="files in each --flat-names folder (default 4000;"
                        " quick 800)")
    parser.add_argument("--repeat", type=int, default=1, help="passes over the whole plan; each figure is the median"
                        " of its runs")
    parser.add_argument("--workdir", default=str(HERE / ".inputs"),
                        help="input cache and extraction directory (default bench/.inputs)")
    parser.add_argument("--json", help="also write every measurement to this file")
    parser.add_argument("--prepare", action="store_true", help="build the inputs and stop")
    args = parser.parse_args()
    preset = PRESETS["quick" if args.quick else "full"]
    dmg_size = parse_size(args.dmg_size or preset["dmg_size"]) // bench_dmg_extract.RUN_SIZE * bench_dmg_extract.RUN_SIZE
    build_size = parse_size(args.build_size or preset["build_size"])
    cpio_mb = args.cpio_size_mb or preset["cpio_size_mb"]
    tree = args.tree or preset["tree"]
    groups = args.only or GROUPS
    read_size = parse_size(args.read_size or preset["read_size"])
    FLAT_COUNTS[:] = args.flat_counts or preset["flat_counts"]
    NAMED_FLATS[:] = [(args.flat_names_count or preset["flat_names_count"], p) for p in args.flat_names]

    missing = [t for t in REFERENCE_TOOLS if not shutil.which(t)]
    if missing:
        sys.exit(f"needed on PATH: {', '.join(missing)}")
    require_gnu_time()
    workdir = Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    dest = workdir / "out"

    start = time.perf_counter()
    inputs = {}
    if "dmg" in groups:
        inputs["dmg"] = ensure_dmg(workdir, dmg_size)
    if "build" in groups:
        inputs["build"] = ensure_build_input(workdir, build_size)
    if "fs" in groups:
        inputs["fs"] = ensure_tree_image(workdir, tree)
    if "pbzx" in groups or "cpio" in groups or "pkg" in groups:
        inputs["payload"] = bench_pbzx.ensure_payload(workdir, cpio_mb << 20)
    if "pkg" in groups:
        inputs["pkg"] = ensure_pkg_image(workdir, inputs["payload"])
    if "xar" in groups:
        inputs["xar"] = ensure_xar(workdir, tree)
    if "real" in groups:
        inputs["real"] = ensure_tree_image(workdir, tree)
    if "read" in groups:
        inputs["read"] = bench_read.ensure_inputs(workdir, cached, read_size, args.read_tree or preset["read_tree"],
                                                  FLAT_COUNTS, NAMED_FLATS)
        for kind in ("hfs", "apfs"):
            if line := bench_read.reference_missing(kind):
                print(line)
    for key, value in inputs.items():
        if key == "read":
            warm(*value.values())
        else:
            warm(*([value[k] for k in ("cpio", "pbzx", "xz")] if isinstance(value, dict) else [value]))

    if args.prepare:
        print(f"inputs ready in {workdir} ({time.perf_counter() - start:.0f} s)")
        return
    affinity = sorted(os.sched_getaffinity(0))
    cores = len(affinity)
    b = Bench([affinity[0]])
    steps = plan_for(groups, inputs, dest)
    load_before = os.getloadavg()
    failures: list[str] = []
    for i in range(args.repeat):
        print(f"pass {i + 1} of {args.repeat}: {len(steps)} runs", flush=True)
        for key, cmd, options in steps:
            # One tool failing leaves its rows out of the table, not the whole run.
            try:
                r = b.run(key, cmd, **options)
            except RuntimeError as e:
                failures.append(f"{key}: {e}")
                print(f"  {key}: failed", flush=True)
                continue
            print(f"  {key}: {r['seconds']:.3f} s, peak {r['rss_kib'] / 1024:.1f} MiB", flush=True)
    load_after = os.getloadavg()
    if dest.exists():
        shutil.rmtree(dest)

    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), platform.processor())
    sizes = []
    if "dmg" in inputs:
        sizes.append(f"decode: partition of {dmg_size / 1e6:.0f} MB")
    if "build" in inputs:
        sizes.append(f"build: {build_size / 1e6:.0f} MB")
    if "real" in inputs:
        sizes.append(f"real files: {tree} ({inputs['real'].stat().st_size / 1e6:.0f} MB image)")
    if "fs" in inputs:
        sizes.append(f"many-file image: {tree} ({inputs['fs'].stat().st_size / 1e6:.0f} MB image)")
    if "payload" in inputs:
        p = inputs["payload"]
        sizes.append(f"cpio: {p['cpio_size'] / 1e6:.0f} MB ({p['files']} files), PBZX {p['pbzx_size'] / 1e6:.0f} MB"
                     f" in {p['chunks']} chunks")
    if "pkg" in inputs:
        sizes.append(f"package image: {inputs['pkg'].stat().st_size / 1e6:.0f} MB")
    if "xar" in inputs:
        sizes.append(f"XAR: {tree} ({inputs['xar'].stat().st_size / 1e6:.0f} MB)")
    if "read" in inputs:
        r = inputs["read"]
        sizes.append(f"read: one file of {read_size / 2**20:.0f} MiB; the tree {' '.join(args.read_tree or preset['read_tree'])}"
                     f" ({r['tree.hfs'].stat().st_size / 1e6:.0f} MB HFS+, {r['tree.apfs'].stat().st_size / 1e6:.0f} MB"
                     f" APFS); flat folders of {', '.join(f'{n:,}' for n in FLAT_COUNTS)} files"
                     + "".join(f", {n:,} files named {p}" for n, p in NAMED_FLATS))
    print()
    print(f"{cores} CPUs ({cpu}), {os.cpu_count()} on the machine; load average {load_before[0]:.1f} before,"
          f" {load_after[0]:.1f} after; {args.repeat} pass(es), medians [ranges]; {time.strftime('%Y-%m-%d %H:%M')}")
    print("; ".join(sizes))
    print("seconds: the median over the passes [the range], the figure compared first: against a program, whole"
          " processes (morv's timed calls after them); against pyfshfs, pyfsapfs and morv's own modes, the timed"
          " calls (the process after them); ratio: the reference's over morv's; load: the 1-minute load average"
          " when each ran (median)")
    print()
    summary = b.summary()
    print("\n".join(table(summary, cores)))
    for note in check_trees(summary) + [f"failed: {f}" for f in failures]:
        print(note)
    print(f"\n(run took {time.perf_counter() - start:.0f} s)")
    if args.json:
        Path(args.json).write_text(json.dumps({"cores": cores, "runs": b.runs, "summary": summary}, indent=1, default=str))


if __name__ == "__main__":
    main()
