"""Throughput and output size of DmgBuilder.build on about 1 GB of disk-like data.

The input is laid out the way a filesystem image holds files: the system's own
files (executables, libraries, text, already-compressed archives) one after
the other, each padded to a 4 KiB block, with stretches of free space (zeros)
between groups of them. It is built once into a file and reused.

Each measurement runs in a child process whose CPU affinity is set by taskset
before _morv is imported, because the process-wide pool takes its size from
the CPUs the process may use when it is first started.

    PYTHONPATH=build/<dir>:python python bench/bench_dmg_build.py
    python bench/bench_dmg_build.py --size 256M --codecs zlib lzfse --threads 1 8
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from benchlib import BLOCK, disk_like_chunks, parse_size, pinned

SOURCES = ["/usr/lib", "/usr/share", "/usr/bin", "/usr/libexec", "/usr/include"]
FILES_PER_GAP = 64  # a free-space stretch after every this many files
GAPS = [n * BLOCK for n in (16, 64, 256, 1024)]  # from 64 KiB to 4 MiB of zeros, cycling


def make_input(path: Path, size: int) -> dict:
    """Writes `size` bytes of file-system-like data; returns what went in."""
    stats = {}
    with path.open("wb") as out:
        for piece in disk_like_chunks(size, SOURCES, FILES_PER_GAP, GAPS, stats):
            out.write(piece)
    return stats


def child(args) -> None:
    import _morv  # noqa: PLC0415 - only in the pinned child

    data = Path(args.input).read_bytes()
    builder = _morv.DmgBuilder()
    builder.compression = args.codec
    builder.compression_level = args.level
    builder.add_partition("disk image (Apple_HFS : 1)", data)
    del data
    out = Path(args.output)
    start = time.perf_counter()
    builder.build(str(out))
    seconds = time.perf_counter() - start
    result = {"seconds": seconds, "output": out.stat().st_size}
    if args.verify:
        with _morv.DmgArchive.open(str(out)) as archive:  # both checksums verified
            result["partitions"] = len(archive.partitions)
    out.unlink()
    print(json.dumps(result))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=parse_size, default=1 << 30, help="input size (default 1G)")
    parser.add_argument("--codecs", nargs="+", default=["zlib", "bzip2", "lzfse"])
    parser.add_argument("--threads", nargs="+", type=int, help="CPU counts to run with (default: 1 and all)")
    parser.add_argument("--level", type=int, default=6)
    parser.add_argument("--input", help="reuse this input file instead of making one")
    parser.add_argument("--verify", action="store_true", help="open each image with both checksums verified")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--codec", help=argparse.SUPPRESS)
    parser.add_argument("--output", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    cpus = sorted(os.sched_getaffinity(0))
    threads = args.threads or sorted({1, len(cpus)})
    with tempfile.TemporaryDirectory(prefix="morv-bench-") as tmp:
        tmp = Path(tmp)
        if args.input:
            source = Path(args.input)
            info = {"bytes": source.stat().st_size}
        else:
            source = tmp / "input.bin"
            info = make_input(source, args.size)
        size = info["bytes"]
        print(f"input: {size / 1e6:.0f} MB", end="")
        if "files" in info:
            print(f" ({info['files']} system files in 4 KiB blocks, {info['zero_bytes'] / 1e6:.0f} MB free space)", end="")
        print(f"; level {args.level}; {len(cpus)} CPUs available")
        print(f"{'codec':<7} {'threads':>7} {'seconds':>8} {'MB/s':>8} {'output MB':>10} {'ratio':>7}")
        for codec in args.codecs:
            for n in threads:
                command = [
                    sys.executable, __file__, "--child", "--codec", codec, "--level", str(args.level),
                    "--input", str(source), "--output", str(tmp / "out.dmg"),
                ]
                if args.verify:
                    command.append("--verify")
                done = subprocess.run(pinned(command, cpus[:n]), capture_output=True, text=True, check=False)
                if done.returncode != 0:
                    print(f"{codec:<7} {n:>7} failed: {done.stderr.strip()}")
                    continue
                r = json.loads(done.stdout)
                print(
                    f"{codec:<7} {n:>7} {r['seconds']:>8.2f} {size / r['seconds'] / 1e6:>8.1f} "
                    f"{r['output'] / 1e6:>10.1f} {r['output'] / size:>7.3f}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
