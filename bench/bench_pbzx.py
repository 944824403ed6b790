"""PBZX decoding and cpio extraction speed and memory: Archive against xz, Python's lzma, bsdtar and GNU cpio.

The payload is built once into --workdir and reused: a newc cpio made with morv.CpioBuilder of files
under /usr/lib and /usr/share (a stride over the sorted trees, so the mix of many small files and a few
large programs is theirs; each directory before its files; the files' own permission bits; symlinks left
out, since Archive skips them and the other tools would create them), further passes under ./copyN/ when
the trees are smaller than --size-mb, then written with morv.PbzxWriter in 16 MiB
chunks at preset 6 as installer payloads are. The writer is single-threaded, so the build runs one writer
per chunk in a process pool and joins their chunks after one header: a writer never lets a chunk span two
write_cpio calls, so that is the stream one writer given the whole cpio produces. The xz chunks are also
cut out of the stream into one file of concatenated xz streams, for `xz -dc`.

Timed, each in a fresh process (the pool takes its size from the CPUs the process may use when it first
starts, so the affinity is set by `taskset` before anything runs):

  decode   morv      Archive.open(PAYLOAD)                       at one CPU and at all of them
           xz        xz -dc -T1 CHUNKS.xz > /dev/null             at one CPU (and -T0 at all, for reference)
           lzma      lzma.decompress of each chunk in turn        at one CPU
  extract  morv      Archive.from_cpio(data).extract_all(DEST)   at one CPU
           bsdtar    bsdtar -xf CPIO -C DEST                      at one CPU
           cpio      cpio -idm < CPIO   (in DEST)                 at one CPU

Every input is read from the page cache. Each extraction goes into a fresh directory under --workdir (the
same filesystem for every tool); the previous tree is deleted and `sync` run before each, outside the
timing, so no tool pays for another's writeback. "seconds" is the whole process; "call" is the timed call
alone for the Python rows (decode: Archive.open or the lzma loop; extract: extract_all, after the cpio was
read and handed to Archive). MB/s are decoded cpio bytes (10^6) per second, from "call" where there is one.
Peak memory is the process's maximum resident size, as GNU time (/usr/bin/time) reports it: the morv
extraction holds the cpio it was given, twice (the bytes read and Archive's copy), where bsdtar and cpio
stream it.

    PYTHONPATH=build/<dir>:python python bench/bench_pbzx.py                  # 1 GiB payload
    PYTHONPATH=... python bench/bench_pbzx.py --size-mb 400 --repeat 3
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import morv
from benchlib import fresh_dir, timed

SOURCES = ["/usr/lib", "/usr/share"]
CHUNK_SIZE = 16 << 20  # what installer payloads use
PRESET = 6
MAGIC = b"pbzx"
HEADER_SIZE = 12  # magic and the 8-byte header word
CHUNK_HEADER = struct.Struct(">QQ")  # uncompressed size, compressed size


# ---- the payload ----

def system_files() -> list[tuple[str, int, int]]:
    """(path, size, permission bits) of the regular files under SOURCES, in sorted order."""
    out = []
    for root in SOURCES:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                try:
                    path.encode("utf-8")
                    st = os.lstat(path)
                except (OSError, UnicodeEncodeError):
                    continue
                if stat.S_ISREG(st.st_mode):
                    out.append((path, st.st_size, stat.S_IMODE(st.st_mode)))
    return out


def build_cpio(size: int) -> tuple[bytes, int, int]:
    """A newc cpio of at least `size` bytes, with its file and directory counts.

    The trees hold several times `size` and most of their bytes sit in a few big programs, so the files
    are taken as a stride over the sorted list (every k-th file, k = tree bytes / size): a cross-section
    with the trees' own mix of many small files and some large ones. Each further pass takes the next
    residue of the stride, so copies repeat a file only after k passes."""
    files_list = system_files()
    if not files_list:
        sys.exit(f"no readable files under {', '.join(SOURCES)}")
    stride = max(1, sum(f[1] for f in files_list) // size)
    builder = morv.CpioBuilder()
    files = 0
    dirs: set[str] = set()
    rounds = 0
    while builder.len < size:
        prefix = "." if rounds < stride else f"./copy{rounds // stride}"
        for path, _, mode in files_list[rounds % stride :: stride]:
            # Each directory before what it holds, with the source directory's permission bits.
            parents = []
            parent = os.path.dirname(path)
            while parent != "/" and prefix + parent not in dirs:
                parents.append(parent)
                parent = os.path.dirname(parent)
            if prefix != "." and prefix not in dirs:
                builder.add_directory(prefix, mode=0o755)
                dirs.add(prefix)
            try:
                for d in reversed(parents):
                    builder.add_directory(prefix + d, mode=stat.S_IMODE(os.lstat(d).st_mode))
                    dirs.add(prefix + d)
                content = Path(path).read_bytes()
            except OSError:
                continue
            builder.add_file(prefix + path, content, mode=mode)
            files += 1
            if builder.len >= size:
                break
        rounds += 1
    return builder.finish(), files, len(dirs)


def _write_chunk(cpio_path: str, offset: int, length: int, out: str) -> None:
    with open(cpio_path, "rb") as f:
        piece = os.pread(f.fileno(), length, offset)
    writer = morv.PbzxWriter(out, chunk_size=CHUNK_SIZE, compression_level=PRESET)
    writer.write_cpio(piece)
    writer.finish()


def write_pbzx(cpio_path: Path, pbzx_path: Path) -> None:
    total = cpio_path.stat().st_size
    offsets = list(range(0, total, CHUNK_SIZE)) or [0]
    with tempfile.TemporaryDirectory(dir=pbzx_path.parent) as tmp:
        parts = [os.path.join(tmp, f"{i}.pbzx") for i in range(len(offsets))]
        with concurrent.futures.ProcessPoolExecutor() as pool:
            list(pool.map(_write_chunk, [str(cpio_path)] * len(offsets), offsets,
                          [min(CHUNK_SIZE, total - o) for o in offsets], parts))
        partial = pbzx_path.with_suffix(".partial")
        with open(partial, "wb") as out:
            for i, part in enumerate(parts):
                data = Path(part).read_bytes()
                out.write(data if i == 0 else data[HEADER_SIZE:])
        partial.rename(pbzx_path)


def pbzx_chunks(data: bytes | memoryview):
    """(uncompressed size, chunk bytes, stored) for every chunk of a PBZX stream."""
    if bytes(data[:4]) != MAGIC or len(data) < HEADER_SIZE:
        raise ValueError("not a PBZX stream")
    pos = HEADER_SIZE
    while pos < len(data):
        if len(data) - pos < CHUNK_HEADER.size:
            raise ValueError(f"truncated chunk header at {pos}")
        usize, csize = CHUNK_HEADER.unpack_from(data, pos)
        pos += CHUNK_HEADER.size
        if csize > len(data) - pos:
            raise ValueError(f"chunk at {pos} declares {csize} bytes, {len(data) - pos} remain")
        yield usize, data[pos : pos + csize], csize == usize
        pos += csize


def write_xz_chunks(pbzx_path: Path, xz_path: Path) -> tuple[int, int, int]:
    """The xz chunks one after the other (xz decodes concatenated streams); stored chunks are left out.
    Returns the chunk count, the stored count and the bytes the xz chunks decode to."""
    data = memoryview(pbzx_path.read_bytes())
    count = stored = xz_bytes = 0
    partial = xz_path.with_suffix(".partial")
    with open(partial, "wb") as out:
        for usize, chunk, is_stored in pbzx_chunks(data):
            count += 1
            if is_stored:
                stored += 1
            else:
                out.write(chunk)
                xz_bytes += usize
    partial.rename(xz_path)
    return count, stored, xz_bytes


def ensure_payload(workdir: Path, size: int) -> dict:
    base = workdir / f"payload-{size >> 20}M"
    cpio_path, pbzx_path, xz_path, info_path = (base.with_suffix(s) for s in (".cpio", ".pbzx", ".xz", ".json"))
    if not info_path.exists():
        start = time.perf_counter()
        print(f"building {cpio_path} ...", flush=True)
        data, files, dirs = build_cpio(size)
        partial = cpio_path.with_suffix(".partial")
        partial.write_bytes(data)
        partial.rename(cpio_path)
        del data
        print(f"building {pbzx_path} ...", flush=True)
        write_pbzx(cpio_path, pbzx_path)
        chunks, stored, xz_bytes = write_xz_chunks(pbzx_path, xz_path)
        info = {"files": files, "dirs": dirs, "chunks": chunks, "stored": stored, "xz_bytes": xz_bytes}
        info_path.write_text(json.dumps(info))
        print(f"built in {time.perf_counter() - start:.0f} s", flush=True)
    info = json.loads(info_path.read_text())
    info.update(cpio=cpio_path, pbzx=pbzx_path, xz=xz_path, cpio_size=cpio_path.stat().st_size,
                pbzx_size=pbzx_path.stat().st_size)
    return info


# ---- measurements ----

DECODE_CODE = r"""
import json, sys, time, zlib
import morv
path, verify = sys.argv[1], sys.argv[2] == "1"
start = time.perf_counter()
archive = morv.Archive.open(path)
call = time.perf_counter() - start
out = {"call": call, "bytes": archive.decompressed_size}
if verify:
    out["crc"] = zlib.crc32(archive.cpio_data())
print(json.dumps(out))
"""

LZMA_CODE = r"""
import json, lzma, struct, sys, time
data = memoryview(open(sys.argv[1], "rb").read())
start = time.perf_counter()
pos, total = 12, 0
while pos < len(data):
    usize, csize = struct.unpack_from(">QQ", data, pos)
    pos += 16
    chunk = data[pos : pos + csize]
    pos += csize
    if csize == usize:
        total += csize
    else:
        total += len(lzma.decompress(chunk, format=lzma.FORMAT_XZ))
print(json.dumps({"call": time.perf_counter() - start, "bytes": total}))
"""

EXTRACT_CODE = r"""
import json, sys, time
import morv
cpio, dest = sys.argv[1], sys.argv[2]
start = time.perf_counter()
with open(cpio, "rb") as f:
    archive = morv.Archive.from_cpio(f.read())
prepare = time.perf_counter() - start
start = time.perf_counter()
stats = archive.extract_all(dest)
call = time.perf_counter() - start
print(json.dumps({"call": call, "prepare": prepare, "files": stats.files, "dirs": stats.dirs, "bytes": stats.bytes}))
"""


def tree_summary(root: Path) -> tuple[int, int, int]:
    """Regular files, directories (the root left out) and file bytes under `root`."""
    files = dirs = size = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirs += len(dirnames)
        for name in filenames:
            st = os.lstat(os.path.join(dirpath, name))
            if stat.S_ISREG(st.st_mode):
                files += 1
                size += st.st_size
    return files, dirs, size


def measure(step: str, tool: str, cpus: str | None, payload: dict, dest: Path, verify: bool) -> dict:
    """One run of one tool."""
    prefix = ["taskset", "-c", cpus] if cpus else []
    call, out = None, {}
    if step == "decode" and tool == "morv":
        seconds, rss, text = timed(prefix + [sys.executable, "-c", DECODE_CODE, str(payload["pbzx"]),
                                             "1" if verify else "0"])
        out = json.loads(text)
    elif step == "decode" and tool == "lzma":
        seconds, rss, text = timed(prefix + [sys.executable, "-c", LZMA_CODE, str(payload["pbzx"])])
        out = json.loads(text)
    elif step == "decode":  # xz
        with open(os.devnull, "wb") as null:
            threads = "-T1" if cpus else "-T0"
            seconds, rss, _ = timed(prefix + ["xz", "-dc", threads, str(payload["xz"])], stdout=null)
    else:
        fresh_dir(dest)
        if tool == "morv":
            seconds, rss, text = timed(prefix + [sys.executable, "-c", EXTRACT_CODE, str(payload["cpio"]),
                                                 str(dest)])
            out = json.loads(text)
        elif tool == "bsdtar":
            seconds, rss, _ = timed(prefix + ["bsdtar", "-xf", str(payload["cpio"]), "-C", str(dest)])
        else:
            with open(payload["cpio"], "rb") as f:
                seconds, rss, _ = timed(prefix + ["cpio", "-idm", "--quiet"], stdin=f, cwd=dest)
        out["tree"] = tree_summary(dest)
    return {"seconds": seconds, "call": out.get("call"), "rss_kib": rss, **out}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=int, default=1024, help="cpio size in MiB (default 1024)")
    parser.add_argument("--workdir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "morv-bench"),
                        help="payload cache and extraction directories (default $TMPDIR/morv-bench)")
    parser.add_argument("--repeat", type=int, default=1, help="runs per figure; the fastest is kept")
    parser.add_argument("--verify", action="store_true",
                        help="also check the decoded cpio's CRC-32 against the file (not timed; one more copy)")
    parser.add_argument("--skip-extract", action="store_true", help="decoding only")
    args = parser.parse_args()
    for tool in ("xz", "bsdtar", "cpio", "taskset", "sync"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("GNU time (/usr/bin/time) is needed for the peak-memory figures")
    cores = len(os.sched_getaffinity(0))
    one_cpu = str(min(os.sched_getaffinity(0)))
    workdir = Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)

    payload = ensure_payload(workdir, args.size_mb << 20)
    for key in ("cpio", "pbzx", "xz"):  # into the page cache, so every tool reads from memory
        with open(payload[key], "rb") as f:
            while f.read(1 << 24):
                pass
    size = payload["cpio_size"]
    print(f"{cores} CPUs; cpio of {size / 1e6:.0f} MB ({payload['files']} files, {payload['dirs']} directories);"
          f" PBZX of {payload['pbzx_size'] / 1e6:.0f} MB in {payload['chunks']} chunks of 16 MiB at preset {PRESET}"
          f" ({payload['stored']} stored)", flush=True)
    if args.verify:
        import zlib
        with open(payload["cpio"], "rb") as f:
            expected_crc = zlib.crc32(f.read())

    plan = [("decode", "morv", "1"), ("decode", "morv", "all"), ("decode", "xz", "1"), ("decode", "xz", "all"),
            ("decode", "lzma", "1")]
    if not args.skip_extract:
        plan += [("extract", tool, "1") for tool in ("morv", "bsdtar", "cpio")]
    dest = workdir / "extract"
    # The repeats go round the whole plan rather than tool by tool, so a burst of other work on the
    # machine falls on every tool alike; the fastest run of each is kept.
    rows = {}
    for i in range(args.repeat):
        if args.repeat > 1:
            print(f"pass {i + 1} of {args.repeat}", flush=True)
        for key in plan:
            step, tool, label = key
            r = measure(step, tool, one_cpu if label == "1" else None, payload, dest, args.verify)
            if step == "decode" and tool != "xz" and r.get("bytes") != size:
                raise RuntimeError(f"{tool} decoded {r.get('bytes')} bytes, the cpio has {size}")
            if args.verify and "crc" in r and r["crc"] != expected_crc:
                raise RuntimeError(f"{tool} decoded a cpio with the wrong CRC-32")
            if key not in rows or (r["call"] or r["seconds"]) < (rows[key]["call"] or rows[key]["seconds"]):
                rows[key] = r
    print(f"\n{'step':8} {'tool':7} {'cpus':>4} {'seconds':>8} {'call s':>8} {'MB/s':>7} {'peak MiB':>9}")
    for key in plan:
        step, tool, label = key
        r = rows[key]
        # xz only sees the xz chunks; every other tool decodes or writes the whole cpio.
        done = payload["xz_bytes"] if tool == "xz" else size
        r["mbps"] = done / (r["call"] or r["seconds"]) / 1e6
        call = f"{r['call']:8.3f}" if r["call"] else "       -"
        print(f"{step:8} {tool:7} {label:>4} {r['seconds']:8.3f} {call} {r['mbps']:7.1f} {r['rss_kib'] / 1024:9.1f}",
              flush=True)
    if not args.skip_extract:
        shutil.rmtree(dest)
        trees = {tool: rows[("extract", tool, "1")]["tree"] for tool in ("morv", "bsdtar", "cpio")}
        if len(set(map(tuple, trees.values()))) != 1:
            print(f"warning: the extracted trees differ (files, directories, bytes): {trees}")

    print("\nratios")
    m1, mn, x1 = rows[("decode", "morv", "1")], rows[("decode", "morv", "all")], rows[("decode", "xz", "1")]
    lz = rows[("decode", "lzma", "1")]
    print(f"decode at one CPU, morv / xz -dc -T1 (MB/s): {m1['mbps'] / x1['mbps']:.2f}x (target >= 0.9)")
    print(f"decode at one CPU, morv / Python lzma (MB/s): {m1['mbps'] / lz['mbps']:.2f}x")
    scaling = m1["call"] / mn["call"]
    print(f"decode scaling over {cores} CPUs: {scaling:.2f}x = {scaling / cores:.2f} x cores (target >= 0.7 x cores);"
          f" all CPUs / xz -dc -T1: {mn['mbps'] / x1['mbps']:.2f}x")
    if payload["chunks"] < 4 * cores:
        print(f"  ({payload['chunks']} chunks for {cores} CPUs: too few for the scaling to mean much)")
    if not args.skip_extract:
        me, be, ce = (rows[("extract", t, "1")] for t in ("morv", "bsdtar", "cpio"))
        for other, name in ((be, "bsdtar -xf"), (ce, "cpio -idm")):
            print(f"extract, morv / {name}: {other['seconds'] / me['call']:.2f}x with extract_all alone, "
                  f"{other['seconds'] / me['seconds']:.2f}x process against process"
                  + (" (target >= 1)" if other is be else ""))
        print(f"  (the morv process spent {me['prepare']:.3f} s reading the cpio and handing it to Archive)")


if __name__ == "__main__":
    main()
