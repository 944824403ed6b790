"""Time and peak memory of the two in-memory writers: DmgBuilder and CpioBuilder.

  dmg   read the input into bytes, DmgBuilder.add_partition, build with zlib (all CPUs);
        peak memory against the input's size
  cpio  walk a tree of the system's own files, CpioBuilder.add_directory / add_file / add_symlink for
        each entry, finish, write the archive to a file; against `bsdtar -c --format newc` of the same
        tree, and peak memory against the archive's size

Every figure is a whole process under GNU time (interpreter start-up and import included, as bsdtar's
own start-up is): wall seconds, CPU seconds (user + system) and peak resident memory; the morv rows
also give, in brackets, the wall seconds of the timed calls alone. Each figure is the median of
--repeat runs, with the range beside it. On a shared machine the CPU seconds move less than the wall
seconds.

The inputs are made once in --workdir and reused: for dmg, disk-like data (the system's files in 4 KiB
blocks with stretches of zeros, as bench_dmg_build.py makes it); for cpio, a tree of copies of files
under /usr/lib and /usr/share, taken as a stride over the sorted list so that it keeps their mix of many
small files and some large ones.

    .venv/bin/python bench/bench_writers.py                       # 256 MiB and 1 GiB
    .venv/bin/python bench/bench_writers.py --sizes 256M --only cpio --repeat 5
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import BLOCK, GNU_TIME, disk_like_chunks, parse_size, require_gnu_time, system_files  # noqa: E402

DMG_SOURCES = ["/usr/lib", "/usr/share", "/usr/bin", "/usr/libexec", "/usr/include"]
TREE_SOURCES = ["/usr/lib", "/usr/share"]
FILES_PER_GAP = 64
GAPS = [n * BLOCK for n in (16, 64, 256, 1024)]

DMG_CODE = r"""
import json, sys, time
from pathlib import Path
import _morv
source, out = sys.argv[1], sys.argv[2]
data = Path(source).read_bytes()
start = time.perf_counter()
builder = _morv.DmgBuilder()
builder.add_partition("disk image (Apple_HFS : 1)", data)
del data
builder.build(out)
print(json.dumps({"call": time.perf_counter() - start}))
"""

# The names are the ones `bsdtar -c .` run in the tree stores: "." and "./..." below it, each
# directory before what it holds. One lstat per entry (scandir's, cached), as bsdtar makes.
CPIO_CODE = r"""
import json, os, stat, sys, time
import _morv
tree, out = sys.argv[1], sys.argv[2]
start = time.perf_counter()
builder = _morv.CpioBuilder()
os.chdir(tree)

def add_below(path):
    with os.scandir(path) as listing:
        entries = sorted(listing, key=lambda e: e.name)
    for e in entries:
        mode = stat.S_IMODE(e.stat(follow_symlinks=False).st_mode)
        if e.is_symlink():
            builder.add_symlink(e.path, os.readlink(e.path), mode=mode)
        elif e.is_dir(follow_symlinks=False):
            builder.add_directory(e.path, mode=mode)
            add_below(e.path)
        else:
            with open(e.path, "rb", buffering=0) as f:
                builder.add_file(e.path, f.read(), mode=mode)

builder.add_directory(".", mode=stat.S_IMODE(os.lstat(".").st_mode))
add_below(".")
archive = builder.finish()
built = time.perf_counter() - start
with open(out, "wb") as f:
    f.write(archive)
print(json.dumps({"call": time.perf_counter() - start, "built": built, "size": len(archive)}))
"""


def make_dmg_input(path: Path, size: int) -> None:
    if path.exists() and path.stat().st_size == size:
        return
    print(f"making {path} ...", flush=True)
    partial = path.with_suffix(".partial")
    with partial.open("wb") as out:
        for piece in disk_like_chunks(size, DMG_SOURCES, FILES_PER_GAP, GAPS):
            out.write(piece)
    partial.rename(path)


def make_tree(root: Path, size: int) -> None:
    """Copies of system files below `root` until they hold `size` bytes."""
    print(f"making {root} ...", flush=True)
    if root.exists():
        shutil.rmtree(root)
    files = []
    for path in system_files(TREE_SOURCES):
        try:
            path.encode("utf-8")
            files.append((path, os.lstat(path).st_size))
        except (OSError, UnicodeEncodeError):
            continue
    stride = max(1, sum(s for _, s in files) // size)
    total = 0
    for rounds in range(stride):
        for path, length in files[rounds % stride :: stride]:
            if total + length > size:  # so that the tree ends near its size, not one big file past it
                continue
            target = root / f"copy{rounds}" / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            try:
                shutil.copyfile(path, target)
                os.chmod(target, stat.S_IMODE(os.lstat(path).st_mode) | 0o400)
            except OSError:
                continue
            total += target.stat().st_size
            if total >= size - size // 100:
                # The marker sits beside the tree, not in it, so that it is not archived.
                root.with_suffix(".complete").touch()
                return
    raise SystemExit(f"not enough readable files under {', '.join(TREE_SOURCES)}")


def tree_ready(root: Path) -> bool:
    return root.with_suffix(".complete").exists()


def summary(values: list[float], fmt: str) -> str:
    mid = statistics.median(values)
    if len(values) == 1:
        return format(mid, fmt)
    return f"{format(mid, fmt)} ({format(min(values), fmt)}-{format(max(values), fmt)})"


def run(cmd: list[str], cwd=None) -> tuple[float, float, float, dict]:
    """Wall seconds, CPU seconds (user + system), peak MiB and the JSON the process printed, if any."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        done = subprocess.run([GNU_TIME, "-f", "%U %S %M", "-o", report.name] + cmd, cwd=cwd, capture_output=True,
                              text=True)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            raise RuntimeError(f"{cmd[0]} failed ({done.returncode}): {done.stderr[-500:]}")
        user, system, peak_kib = report.read().split()[-3:]
    return seconds, float(user) + float(system), int(peak_kib) / 1024, json.loads(done.stdout or "{}")


def bench_dmg(workdir: Path, outdir: Path, size: int, repeat: int) -> None:
    source = workdir / f"dmg-input-{size}.bin"
    make_dmg_input(source, size)
    out = outdir / "out.dmg"
    whole, cpu, calls, peaks = [], [], [], []
    for _ in range(repeat):
        seconds, used, peak, r = run([sys.executable, "-c", DMG_CODE, str(source), str(out)])
        whole.append(seconds)
        cpu.append(used)
        calls.append(r["call"])
        peaks.append(peak)
    out.unlink()
    mib = size / (1 << 20)
    print(f"| DmgBuilder zlib, {mib:.0f} MiB | {summary(whole, '.2f')} [{summary(calls, '.2f')}] | "
          f"{summary(cpu, '.2f')} | {summary(peaks, '.0f')} | {statistics.median(peaks) / mib:.2f}x input |",
          flush=True)


def bench_cpio(workdir: Path, outdir: Path, size: int, repeat: int) -> None:
    tree = workdir / f"tree-{size}"
    if not tree_ready(tree):
        make_tree(tree, size)
    out = outdir / "out.cpio"
    ours = {"whole": [], "cpu": [], "call": [], "peak": []}
    theirs = {"whole": [], "cpu": [], "peak": []}
    archive = peer_size = 0
    for _ in range(repeat):
        seconds, used, peak, r = run([sys.executable, "-c", CPIO_CODE, str(tree), str(out)])
        for key, value in zip(("whole", "cpu", "call", "peak"), (seconds, used, r["call"], peak)):
            ours[key].append(value)
        archive = r["size"]
        seconds, used, peak, _ = run(["bsdtar", "-c", "--format", "newc", "-f", str(out), "."], cwd=tree)
        for key, value in zip(("whole", "cpu", "peak"), (seconds, used, peak)):
            theirs[key].append(value)
        peer_size = out.stat().st_size
    out.unlink()
    mib = archive / (1 << 20)
    speed = statistics.median(theirs["whole"]) / statistics.median(ours["whole"])
    cpu_speed = statistics.median(theirs["cpu"]) / statistics.median(ours["cpu"])
    print(f"| CpioBuilder, {mib:.0f} MiB archive | {summary(ours['whole'], '.2f')} [{summary(ours['call'], '.2f')}] | "
          f"{summary(ours['cpu'], '.2f')} | {summary(ours['peak'], '.0f')} | "
          f"{statistics.median(ours['peak']) / mib:.2f}x archive |", flush=True)
    print(f"| bsdtar -c --format newc, {peer_size / (1 << 20):.0f} MiB | {summary(theirs['whole'], '.2f')} | "
          f"{summary(theirs['cpu'], '.2f')} | {summary(theirs['peak'], '.0f')} | "
          f"morv at {speed:.2f}x its speed ({cpu_speed:.2f}x in CPU time) |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workdir", type=Path, default=Path(tempfile.gettempdir()) / "morv-bench-writers")
    parser.add_argument("--sizes", nargs="+", type=parse_size, default=[256 << 20, 1 << 30])
    parser.add_argument("--only", nargs="+", choices=["dmg", "cpio"], default=["dmg", "cpio"])
    parser.add_argument("--outdir", type=Path, help="where the archives are written (default: --workdir); a "
                        "tmpfs such as /dev/shm keeps a busy disk's writeback out of the figures")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--prepare", action="store_true", help="only make the inputs")
    args = parser.parse_args()
    require_gnu_time()
    if "cpio" in args.only and not shutil.which("bsdtar"):
        raise SystemExit("bsdtar is needed for the cpio reference")
    args.workdir.mkdir(parents=True, exist_ok=True)
    if args.prepare:
        for size in args.sizes:
            if "dmg" in args.only:
                make_dmg_input(args.workdir / f"dmg-input-{size}.bin", size)
            if "cpio" in args.only and not tree_ready(args.workdir / f"tree-{size}"):
                make_tree(args.workdir / f"tree-{size}", size)
        return
    outdir = args.outdir or args.workdir
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; output in {outdir}; median of "
          f"{args.repeat} run(s), range in brackets")
    print("| job | wall s, whole process [timed calls] | CPU s | peak MiB | peak or speed |")
    print("|---|---|---|---|---|")
    for size in args.sizes:
        if "dmg" in args.only:
            bench_dmg(args.workdir, outdir, size, args.repeat)
        if "cpio" in args.only:
            bench_cpio(args.workdir, outdir, size, args.repeat)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
