"""What the benchmarks share: sizes on the command line, disk-like input made of the system's own
files, and measurements in a fresh process pinned to a set of CPUs.

The process-wide pool takes its size from the CPUs a process may use when it first starts, so the
affinity is set by `taskset` before the measured process runs anything, never from inside it.
"""

from __future__ import annotations

import itertools
import os
import shutil
import subprocess
import tempfile
import time
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path

BLOCK = 4096  # the filesystem block every file is padded to
GNU_TIME = "/usr/bin/time"


def fresh_dir(path: Path) -> None:
    """An empty directory at `path`, whatever was there, with the deleted tree's writes settled first."""
    if path.exists():
        shutil.rmtree(path)
    subprocess.run(["sync"], check=True)
    path.mkdir(parents=True)


def parse_size(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(float(text[:-1]) * units[text[-1].upper()])
    return int(text)


def system_files(roots: Iterable[str]) -> Iterator[str]:
    """Regular files below `roots`, in a fixed order so that every run reads the same input."""
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if not os.path.islink(path) and os.path.isfile(path):
                    yield path


def disk_like_chunks(
    size: int, roots: Sequence[str], files_per_gap: int, gaps: Sequence[int], stats: dict | None = None
) -> Iterator[bytes]:
    """`size` bytes laid out the way a filesystem image holds files, in pieces.

    The files below `roots` one after the other, each padded to BLOCK, and after every `files_per_gap`
    of them a stretch of free space (zeros) whose length cycles through `gaps`; the files are read again
    from the start until `size` is reached. `stats`, when given, gets the number of files ("files"), the
    bytes of free space ("zero_bytes") and of the whole ("bytes")."""
    stats = {} if stats is None else stats
    stats.update(files=0, zero_bytes=0, bytes=0)
    gap_sizes = itertools.cycle(gaps)
    written = 0
    while written < size:
        files_before = stats["files"]
        for file in system_files(roots):
            try:
                data = Path(file).read_bytes()
            except OSError:
                continue
            data += bytes(-len(data) % BLOCK)
            take = data[: size - written]
            yield take
            written += len(take)
            stats["files"] += 1
            if stats["files"] % files_per_gap == 0 and written < size:
                zeros = min(next(gap_sizes), size - written)
                yield bytes(zeros)
                written += zeros
                stats["zero_bytes"] += zeros
            if written >= size:
                break
        if stats["files"] == files_before:
            raise RuntimeError(f"no readable files below {', '.join(roots)}")
    stats["bytes"] = written


def pinned(cmd: list[str], cpus: Iterable[int] | None) -> list[str]:
    """`cmd` run by taskset on `cpus`, or as it is when None (all the CPUs this process may use)."""
    if cpus is None:
        return cmd
    return ["taskset", "-c", ",".join(str(c) for c in cpus)] + cmd


def require_gnu_time() -> None:
    if not os.access(GNU_TIME, os.X_OK):
        raise SystemExit(f"GNU time ({GNU_TIME}) is needed for the peak-memory figures")


def timed(cmd: list[str], stdin=None, stdout=subprocess.PIPE, cwd=None, ok_codes=(0,)) -> tuple[float, int, str]:
    """Wall seconds, peak resident KiB and standard output of one process; an exit status outside
    `ok_codes` raises.

    The peak comes from GNU time, which forks the command itself: a process started straight from this
    (large) one would carry this process's high-water mark in its own."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        proc = subprocess.run([GNU_TIME, "-f", "%M", "-o", report.name] + cmd, stdin=stdin, stdout=stdout,
                              stderr=subprocess.PIPE, cwd=cwd)
        seconds = time.perf_counter() - start
        if proc.returncode not in ok_codes:
            raise RuntimeError(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')[-500:]}")
        peak = int(report.read().split()[-1])
    return seconds, peak, proc.stdout.decode() if stdout == subprocess.PIPE else ""
