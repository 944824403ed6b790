"""Partition extraction speed and memory: DmgArchive's two decoders against 7-Zip and dmg2img.

An image of about 1 GB of real files (the system's libraries and programs, one after the other, with
stretches of zeros between groups of them) is built once per codec with the test-side builder, in 1 MiB
runs as hdiutil writes them: zlib, and LZFSE through the PyPI `lzfse` bindings. A second partition of an
eighth of the size holds the first part of the same data, to show that the sequential decoder's memory
does not grow with the partition.

Timed, each in a fresh process (the pool takes its size from the CPUs the process may use when it first
starts, so the affinity is set by `taskset` before anything runs), at one CPU and at all of them:

  parallel     DmgArchive.extract_partition(0)          (every run on the pool, into one bytes object)
  sequential   DmgArchive.extract_partition_to(0, "/dev/null")   (run by run, bounded memory)
  file         DmgArchive.extract_partition_to(0, NEW_FILE)      (runs on the pool, written in place; the
               temporary-file mode's road)
  7zz          7zz x -tdmg -so IMAGE 0.hfs > /dev/null
  dmg2img      dmg2img -s -p 0 -i IMAGE -o /dev/null     (zlib only: it cannot read LZFSE runs)

Seconds are the whole process (start-up, opening with the data-fork checksum, extraction); "call" is the
extraction call alone, for the two morv decoders. Peak memory is the process's maximum resident size, as
GNU time (/usr/bin/time) reports it. Other work on the machine shows in the figures: use --repeat.

    PYTHONPATH=build/<dir>:python:tests python bench/bench_dmg_extract.py
    PYTHONPATH=... python bench/bench_dmg_extract.py --size 256M --codecs zlib --repeat 3
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import shutil
import sys
import zlib
from pathlib import Path

from benchlib import disk_like_chunks, parse_size, pinned, require_gnu_time, timed

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from builders import dmg  # noqa: E402

RUN_SIZE = 1 << 20  # hdiutil's chunk
SOURCES = ["/usr/lib", "/usr/bin", "/usr/libexec", "/usr/share"]
FILES_PER_GAP = 200  # a stretch of zeros after every this many files
GAP_SIZES = [1 << 20, 3 << 20, 64 << 10]  # cycled from the first stretch: a few runs, or a few blocks, of free space
NAME = "disk image (Apple_HFS : 1)"


def disk_like_data(size: int) -> bytes:
    return b"".join(disk_like_chunks(size, SOURCES, FILES_PER_GAP, GAP_SIZES))


def _encode(codec: str, chunk: bytes) -> bytes:
    return dmg.compress(codec, chunk)


def runs_for(codec: str, data: bytes, pool) -> list[dmg.Run]:
    chunks = [data[i : i + RUN_SIZE] for i in range(0, len(data), RUN_SIZE)]
    zero = [c.count(0) == len(c) for c in chunks]
    encoded = pool.map(_encode, [codec] * len(chunks), [b"" if z else c for c, z in zip(chunks, zero)], chunksize=8)
    runs = []
    for i, (chunk, is_zero, stored) in enumerate(zip(chunks, zero, encoded)):
        sector, count = i * RUN_SIZE // dmg.SECTOR, len(chunk) // dmg.SECTOR
        runs.append(dmg.Run(dmg.ZERO_FILL, sector, count) if is_zero else dmg.Run(dmg.CODECS[codec], sector, count, stored))
    runs.append(dmg.Run(dmg.TERMINATOR, len(data) // dmg.SECTOR, 0))
    return runs


def build_image(path: Path, codec: str, size: int) -> None:
    data = disk_like_data(size)
    small = data[: size // 8]
    with concurrent.futures.ProcessPoolExecutor() as pool:
        parts = [
            dmg.Partition(NAME, runs_for(codec, data, pool), checksum=zlib.crc32(data)),
            dmg.Partition("small (Apple_HFS : 2)", runs_for(codec, small, pool), checksum=zlib.crc32(small)),
        ]
    tmp = path.with_suffix(".partial")
    dmg.write_dmg(tmp, parts)
    tmp.rename(path)


# ---- measurements ----

CHILD_CODE = r"""
import json, sys, time
import morv
image, mode, part = sys.argv[1], sys.argv[2], int(sys.argv[3])
with morv.DmgArchive.open(image) as archive:
    start = time.perf_counter()
    if mode == "parallel":
        n = len(archive.extract_partition(part))
    elif mode == "file":
        archive.extract_partition_to(part, sys.argv[4])
        n = archive.partitions[part].size
    else:
        archive.extract_partition_to(part, "/dev/null")
        n = archive.partitions[part].size
    call = time.perf_counter() - start
if mode == "file":
    import os
    os.unlink(sys.argv[4])
print(json.dumps({"call": call, "bytes": n}))
"""


def measure(tool: str, image: Path, part: int, cpus: list[int] | None, repeat: int) -> dict:
    best = None
    for _ in range(repeat):
        call = None
        if tool in ("parallel", "sequential"):
            seconds, rss, out = timed(pinned([sys.executable, "-c", CHILD_CODE, str(image), tool, str(part)], cpus))
            call = json.loads(out)["call"]
        elif tool == "7zz":
            with open(os.devnull, "wb") as null:
                cmd = ["7zz", "x", "-tdmg", "-so", str(image), f"{part}.hfs"]
                seconds, rss, _ = timed(pinned(cmd, cpus), stdout=null)
        else:
            cmd = ["dmg2img", "-s", "-p", str(part), "-i", str(image), "-o", os.devnull]
            seconds, rss, _ = timed(pinned(cmd, cpus))
        result = {"seconds": seconds, "call": call, "rss_kib": rss}
        if best is None or seconds < best["seconds"]:
            best = result
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", default="1G", help="partition size (default 1G)")
    parser.add_argument("--codecs", nargs="+", default=["zlib", "lzfse"], choices=["zlib", "lzfse", "bzip2", "xz"])
    parser.add_argument("--workdir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "morv-bench"))
    parser.add_argument("--repeat", type=int, default=1, help="runs per figure; the fastest is kept")
    args = parser.parse_args()
    size = parse_size(args.size) // RUN_SIZE * RUN_SIZE
    cores = len(os.sched_getaffinity(0))
    one_cpu = [min(os.sched_getaffinity(0))]
    workdir = Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    have_7zz, have_dmg2img = shutil.which("7zz"), shutil.which("dmg2img")
    require_gnu_time()

    print(f"{cores} CPUs; partition of {size / 1e6:.0f} MB; 1 MiB runs")
    rows = []
    for codec in args.codecs:
        image = workdir / f"extract-{codec}-{size}.dmg"
        if not image.exists():
            print(f"building {image} ...", flush=True)
            build_image(image, codec, size)
        with open(image, "rb") as f:  # into the page cache, so every tool reads from memory
            while f.read(1 << 24):
                pass
        tools = ["parallel", "sequential"] + (["7zz"] if have_7zz else []) + (
            ["dmg2img"] if have_dmg2img and codec == "zlib" else [])
        for tool in tools:
            for label, cpus in (("1", one_cpu), ("all", None)):
                r = measure(tool, image, 0, cpus, args.repeat)
                rows.append({"codec": codec, "tool": tool, "threads": label, **r})
                call = f"{size / r['call'] / 1e6:8.0f}" if r["call"] else "       -"
                print(f"{codec:6} {tool:10} cpus={label:3}  {r['seconds']:7.3f} s  {size / r['seconds'] / 1e6:7.0f} MB/s"
                      f"  call {call} MB/s  peak {r['rss_kib'] / 1024:7.1f} MiB", flush=True)
        small = measure("sequential", image, 1, one_cpu, args.repeat)
        rows.append({"codec": codec, "tool": "sequential-small", "threads": "1", **small})
        print(f"{codec:6} sequential on the 1/8 partition: peak {small['rss_kib'] / 1024:.1f} MiB")

    print("\nratios")
    for codec in args.codecs:
        get = {(r["tool"], r["threads"]): r for r in rows if r["codec"] == codec}
        seq1, par1, parn = get[("sequential", "1")], get[("parallel", "1")], get[("parallel", "all")]
        if ("7zz", "1") in get:
            z = get[("7zz", "1")]
            print(f"{codec:6} sequential / 7zz, one CPU: {z['seconds'] / seq1['seconds']:.2f}x (target >= 3)")
        if ("dmg2img", "1") in get:
            d = get[("dmg2img", "1")]
            print(f"{codec:6} sequential / dmg2img, one CPU: {d['seconds'] / seq1['seconds']:.2f}x")
        scaling = par1["call"] / parn["call"]
        print(f"{codec:6} parallel scaling over {cores} CPUs: {scaling:.2f}x = {scaling / cores:.2f} x cores"
              f" (target >= 0.7 x cores)")
        small = get[("sequential-small", "1")]
        print(f"{codec:6} sequential peak memory: {seq1['rss_kib'] / 1024:.1f} MiB for the partition, "
              f"{small['rss_kib'] / 1024:.1f} MiB for one eighth of it")


if __name__ == "__main__":
    main()
