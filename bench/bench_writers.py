"""Time and peak memory of the two in-memory writers: DmgBuilder and CpioBuilder.

  dmg   read the input into bytes, DmgBuilder.add_partition, build with zlib (all CPUs);
        peak memory against the input's size
  cpio  walk a tree of the system's own files, CpioBuilder.add_directory / add_file / add_symlink for
        each entry, finish, write the archive to a file; against `bsdtar -c --format newc` of the same
        tree, and peak memory against the archive's size

Every figure is a whole process under GNU time (interpreter start-up and import included, as bsdtar's
own start-up is); the morv rows also give, in brackets, the seconds of the timed calls alone. Each
figure is the median of --repeat runs, with the range beside it.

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
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import BLOCK, disk_like_chunks, parse_size, require_gnu_time, system_files, timed  # noqa: E402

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
# directory before what it holds.
CPIO_CODE = r"""
import json, os, stat, sys, time
import _morv
tree, out = sys.argv[1], sys.argv[2]
start = time.perf_counter()
builder = _morv.CpioBuilder()
os.chdir(tree)
for dirpath, dirnames, filenames in os.walk("."):
    dirnames.sort()
    builder.add_directory(dirpath, mode=stat.S_IMODE(os.lstat(dirpath).st_mode))
    for name in sorted(filenames) + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
        path = os.path.join(dirpath, name)
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            builder.add_symlink(path, os.readlink(path), mode=stat.S_IMODE(st.st_mode))
        else:
            with open(path, "rb") as f:
                builder.add_file(path, f.read(), mode=stat.S_IMODE(st.st_mode))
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
        for path, _ in files[rounds % stride :: stride]:
            target = root / f"copy{rounds}" / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            try:
                shutil.copyfile(path, target)
                os.chmod(target, stat.S_IMODE(os.lstat(path).st_mode) | 0o400)
            except OSError:
                continue
            total += target.stat().st_size
            if total >= size:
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


def run(cmd: list[str], cwd=None) -> tuple[float, float, dict]:
    seconds, peak_kib, text = timed(cmd, cwd=cwd)
    return seconds, peak_kib / 1024, json.loads(text) if text.strip() else {}


def bench_dmg(workdir: Path, size: int, repeat: int) -> None:
    source = workdir / f"dmg-input-{size}.bin"
    make_dmg_input(source, size)
    out = workdir / "out.dmg"
    whole, calls, peaks = [], [], []
    for _ in range(repeat):
        seconds, peak, r = run([sys.executable, "-c", DMG_CODE, str(source), str(out)])
        whole.append(seconds)
        calls.append(r["call"])
        peaks.append(peak)
    out.unlink()
    mib = size / (1 << 20)
    print(f"| DmgBuilder zlib, {mib:.0f} MiB | {summary(whole, '.2f')} [{summary(calls, '.2f')}] | "
          f"{summary(peaks, '.0f')} | {statistics.median(peaks) / mib:.2f}x input |", flush=True)


def bench_cpio(workdir: Path, size: int, repeat: int) -> None:
    tree = workdir / f"tree-{size}"
    if not tree_ready(tree):
        make_tree(tree, size)
    out = workdir / "out.cpio"
    morv_whole, morv_calls, morv_peaks, peer_whole, peer_peaks = [], [], [], [], []
    archive = 0
    for _ in range(repeat):
        seconds, peak, r = run([sys.executable, "-c", CPIO_CODE, str(tree), str(out)])
        morv_whole.append(seconds)
        morv_calls.append(r["call"])
        morv_peaks.append(peak)
        archive = r["size"]
        seconds, peak, _ = run(["bsdtar", "-c", "--format", "newc", "-f", str(out), "."], cwd=tree)
        peer_whole.append(seconds)
        peer_peaks.append(peak)
        peer_size = out.stat().st_size
    out.unlink()
    mib = archive / (1 << 20)
    speed = statistics.median(peer_whole) / statistics.median(morv_whole)
    print(f"| CpioBuilder, {mib:.0f} MiB archive | {summary(morv_whole, '.2f')} [{summary(morv_calls, '.2f')}] | "
          f"{summary(morv_peaks, '.0f')} | {statistics.median(morv_peaks) / mib:.2f}x archive |", flush=True)
    print(f"| bsdtar -c --format newc, {peer_size / (1 << 20):.0f} MiB | {summary(peer_whole, '.2f')} | "
          f"{summary(peer_peaks, '.0f')} | morv at {speed:.2f}x its speed |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workdir", type=Path, default=Path(tempfile.gettempdir()) / "morv-bench-writers")
    parser.add_argument("--sizes", nargs="+", type=parse_size, default=[256 << 20, 1 << 30])
    parser.add_argument("--only", nargs="+", choices=["dmg", "cpio"], default=["dmg", "cpio"])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    require_gnu_time()
    if "cpio" in args.only and not shutil.which("bsdtar"):
        raise SystemExit("bsdtar is needed for the cpio reference")
    args.workdir.mkdir(parents=True, exist_ok=True)
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; median of {args.repeat} run(s), range "
          "in brackets; whole process [timed calls]")
    print("| job | s | peak MiB | peak or speed |")
    print("|---|---|---|---|")
    for size in args.sizes:
        if "dmg" in args.only:
            bench_dmg(args.workdir, size, args.repeat)
        if "cpio" in args.only:
            bench_cpio(args.workdir, size, args.repeat)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
