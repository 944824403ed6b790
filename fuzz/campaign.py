"""A fuzzing campaign over the libFuzzer builds of the targets, and the merge of what it found into the
committed corpus.

    python fuzz/campaign.py run BUILD_DIR WORK_DIR --seconds 900 --rounds 2 --slots 3 [--targets TARGET ...]
    python fuzz/campaign.py merge BUILD_DIR WORK_DIR [--max-bytes 32768] [--targets TARGET ...]
    python fuzz/campaign.py report WORK_DIR

`run` fuzzes each target for `--seconds` per round, `--slots` targets at a time, each libFuzzer in fork
mode so that a crash, a time-out or an out-of-memory is kept under WORK_DIR/artifacts and the run goes
on. The working corpus WORK_DIR/corpus/<target> starts from fuzz/corpus/<target> and grows from run to
run. Every run appends its CPU time (user + system, fork children included), executions and findings to
WORK_DIR/runs.jsonl; `report` adds them up per target. `merge` copies into fuzz/corpus/<target> the
working inputs that reach coverage the committed corpus does not (libFuzzer's -set_cover_merge=1: a small set that covers it all), leaving out
inputs larger than --max-bytes. Run it under `nice -n 19` and `taskset` to keep it off busy cores.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
TARGETS = ["fuzz_plist", "fuzz_dmg", "fuzz_hfsplus", "fuzz_apfs", "fuzz_xar", "fuzz_pbzx", "fuzz_cpio"]

# One input may take this long and this much resident memory before it counts as a finding: a hostile
# file must not cost the clock or gigabytes (the time is generous for a niced run on a busy machine).
TIMEOUT_SECONDS = 30
RSS_LIMIT_MB = 2048
# The PBZX reader reserves the declared size of a stream up front and touches only what is decoded, and
# the readers ask with nothrow new: a large reservation is not a finding, memory really used is (above).
MALLOC_LIMIT_MB = 1 << 20
ASAN_OPTIONS = "allocator_may_return_null=1"

STATUS = re.compile(r"^#(\d+): cov: (\d+) ft: (\d+) corp: (\d+).*oom/timeout/crash: (\d+)/(\d+)/(\d+)", re.M)


def fuzz_once(build: Path, work: Path, target: str, seconds: int) -> dict:
    corpus = work / "corpus" / target
    artifacts = work / "artifacts"
    corpus.mkdir(parents=True, exist_ok=True)
    artifacts.mkdir(parents=True, exist_ok=True)
    log = work / "logs" / f"{target}-{int(time.time())}.log"
    log.parent.mkdir(parents=True, exist_ok=True)
    command = [
        str(build / "fuzz" / target), "-fork=1", "-ignore_crashes=1", "-ignore_timeouts=1", "-ignore_ooms=1",
        f"-max_total_time={seconds}", f"-timeout={TIMEOUT_SECONDS}", f"-rss_limit_mb={RSS_LIMIT_MB}",
        f"-malloc_limit_mb={MALLOC_LIMIT_MB}", f"-artifact_prefix={artifacts}/{target}-",
        str(corpus), str(CORPUS / target),
    ]
    started = time.time()
    with log.open("wb") as out:
        env = {**os.environ, "ASAN_OPTIONS": ASAN_OPTIONS}
        child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, cwd=work, env=env)
        _, status, usage = os.wait4(child.pid, 0)
    text = log.read_text(errors="replace")
    last = STATUS.findall(text)
    execs, cov, ft, corp, ooms, timeouts, crashes = map(int, last[-1]) if last else (0,) * 7
    record = {
        "target": target, "started": started, "wall_s": round(time.time() - started, 1),
        "cpu_s": round(usage.ru_utime + usage.ru_stime, 1), "execs": execs, "cov": cov, "ft": ft,
        "corpus": corp, "ooms": ooms, "timeouts": timeouts, "crashes": crashes, "status": status,
        "log": str(log),
    }
    with (work / "runs.jsonl").open("a") as runs:
        runs.write(json.dumps(record) + "\n")
    return record


def run(args) -> None:
    targets = args.targets or TARGETS
    jobs = [t for _ in range(args.rounds) for t in targets]
    with concurrent.futures.ThreadPoolExecutor(args.slots) as pool:
        for record in pool.map(lambda t: fuzz_once(args.build, args.work, t, args.seconds), jobs):
            print(json.dumps(record), flush=True)


def merge(args) -> None:
    for target in args.targets or TARGETS:
        found = args.work / "corpus" / target
        if not found.is_dir():
            continue
        with tempfile.TemporaryDirectory() as small:
            for path in found.iterdir():
                if path.stat().st_size <= args.max_bytes:
                    shutil.copy(path, small)
            before = {p.name for p in (CORPUS / target).iterdir()}
            subprocess.run([str(args.build / "fuzz" / target), "-set_cover_merge=1", f"-timeout={TIMEOUT_SECONDS}",
                            f"-rss_limit_mb={RSS_LIMIT_MB}", f"-malloc_limit_mb={MALLOC_LIMIT_MB}",
                            str(CORPUS / target), small],
                           check=True, capture_output=True, env={**os.environ, "ASAN_OPTIONS": ASAN_OPTIONS})
        added = sorted({p.name for p in (CORPUS / target).iterdir()} - before)
        print(f"{target}: {len(added)} inputs added")


def report(args) -> None:
    totals: dict[str, dict] = {}
    for line in (args.work / "runs.jsonl").read_text().splitlines():
        r = json.loads(line)
        t = totals.setdefault(r["target"], {"runs": 0, "cpu_s": 0.0, "execs": 0, "crashes": 0, "timeouts": 0,
                                            "ooms": 0, "cov": 0})
        t["runs"] += 1
        for key in ("cpu_s", "execs", "crashes", "timeouts", "ooms"):
            t[key] += r[key]
        t["cov"] = max(t["cov"], r["cov"])
    print(f"{'target':14} {'runs':>4} {'cpu h':>6} {'execs':>11} {'cov':>6} crash/timeout/oom")
    for target, t in totals.items():
        print(f"{target:14} {t['runs']:4} {t['cpu_s'] / 3600:6.2f} {t['execs']:11} {t['cov']:6} "
              f"{t['crashes']}/{t['timeouts']}/{t['ooms']}")
    artifacts = args.work / "artifacts"
    if artifacts.is_dir():
        for path in sorted(artifacts.iterdir()):
            digest = hashlib.sha1(path.read_bytes()).hexdigest()[:12]
            print(f"  artifact {path.name} ({path.stat().st_size} bytes, {digest})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("run")
    p.add_argument("build", type=Path)
    p.add_argument("work", type=Path)
    p.add_argument("--seconds", type=int, default=900)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--slots", type=int, default=3)
    p.add_argument("--targets", nargs="+", metavar="TARGET")
    p.set_defaults(func=run)
    p = sub.add_parser("merge")
    p.add_argument("build", type=Path)
    p.add_argument("work", type=Path)
    p.add_argument("--max-bytes", type=int, default=32 << 10)
    p.add_argument("--targets", nargs="+", metavar="TARGET")
    p.set_defaults(func=merge)
    p = sub.add_parser("report")
    p.add_argument("work", type=Path)
    p.set_defaults(func=report)
    args = parser.parse_args()
    args.work = args.work.resolve()
    if hasattr(args, "build"):
        args.build = args.build.resolve()
    args.func(args)


if __name__ == "__main__":
    main()
