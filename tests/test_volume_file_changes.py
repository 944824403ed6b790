"""The module leaves signals to the program that loads it, and a volume file that another program changes
under an open volume reads as plain reads of it do.

Volume files (raw images, the temporary file of `filesystem()`) are read with positional reads: a read
past a file's new end is a short read, so every call on a shrunk file fails with `IoError` or succeeds
where its bytes are still there, whatever the program did with SIGBUS before or after the module. Each
case runs in a child process, so that a fault, a hang or a changed disposition cannot reach pytest."""

import json
import signal
import subprocess
import sys

import pytest

import morv

CHILD_TIMEOUT = 120

# The signal state of the process as the kernel sees it (signals caught, ignored, blocked in this
# thread), and SIGBUS as Python sees it. Signals 32 and 33 are left out: the C library keeps them for
# thread cancellation and set*id calls across threads and takes them when the first thread starts.
SIGNAL_STATE = r"""
import signal

def signal_state():
    fields = {}
    for line in open("/proc/self/status"):
        name, _, value = line.partition(":")
        if name in ("SigCgt", "SigIgn", "SigBlk"):
            fields[name] = hex(int(value, 16) & ~(0b11 << 31))
    fields["python"] = repr(signal.getsignal(signal.SIGBUS))
    return fields
"""

EVERY_READ_BEFORE_AND_AFTER_IMPORT = SIGNAL_STATE + r"""
import json, sys, tempfile
before = signal_state()
import morv
after_import = signal_state()

hfs, apfs, dmg = sys.argv[1:]

def read_everything(volume):
    for entry in volume.walk():
        if entry.kind == "file":
            volume.read_file(entry.path)
        volume.stat(entry.path)

with morv.HfsVolume.open(hfs) as volume:
    read_everything(volume)
with morv.ApfsVolume.open(apfs) as volume:
    read_everything(volume)
# The same readers over the temporary file of a disk image's partition, and over its memory, for an
# HFS+ partition and an APFS one (that volume wrapped in a disk image here).
builder = morv.DmgBuilder()
builder.add_partition("disk image (Apple_APFS : 1)", open(apfs, "rb").read())
wrapped = tempfile.NamedTemporaryFile(suffix=".dmg")
builder.build(wrapped.name)
for image in (dmg, wrapped.name):
    for mode in ("temp_file", "in_memory"):
        with morv.open(image) as pipeline, pipeline.filesystem(mode) as fs:
            for entry in fs.walk():
                if entry.kind == "file":
                    fs.read_file(entry.path)
print(json.dumps({"before": before, "after import": after_import, "after reads": signal_state()}))
"""


@pytest.mark.parametrize("prelude", [
    "",
    # A program that chose its own SIGBUS handling before loading the module keeps it.
    "import signal; signal.signal(signal.SIGBUS, lambda *a: None)",
    "import signal; signal.signal(signal.SIGBUS, signal.SIG_IGN)",
    "import faulthandler; faulthandler.enable()",
], ids=["default", "python-handler", "ignored", "faulthandler"])
def test_importing_and_reading_leave_every_signal_disposition_as_it_was(fixtures, prelude):
    run = subprocess.run(
        [sys.executable, "-c", prelude + "\n" + EVERY_READ_BEFORE_AND_AFTER_IMPORT, str(fixtures / "hfsplus/many.hfs"),
         str(fixtures / "apfs/dfvfs-apfs.raw"), str(fixtures / "dmg/hfsplus_zlib.dmg")],
        capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert run.returncode == 0, run.stderr[-2000:]
    states = json.loads(run.stdout)
    assert states["after import"] == states["before"], states
    assert states["after reads"] == states["before"], states


def test_reading_in_this_process_leaves_sigbus_to_python(fixtures):
    before = signal.getsignal(signal.SIGBUS)
    with morv.HfsVolume.open(str(fixtures / "hfsplus/many.hfs")) as volume:
        for entry in volume.walk():
            if entry.kind == "file":
                volume.read_file(entry.path)
    with morv.open(str(fixtures / "dmg/hfsplus_zlib.dmg")) as pipeline, pipeline.filesystem() as fs:
        fs.walk()
    assert signal.getsignal(signal.SIGBUS) == before


SHRINK_UNDER_AN_OPEN_VOLUME = r"""
import json, os, shutil, signal, sys
import morv

kind, image, copy, arming = sys.argv[1:]
shutil.copy(image, copy)
opener = morv.HfsVolume if kind == "hfs" else morv.ApfsVolume
outcomes = {}
texts = set()
with opener.open(copy) as volume:
    if arming == "faulthandler-after-open":
        import faulthandler
        faulthandler.enable()
    files = [e.path for e in volume.walk() if e.kind == "file"]
    whole = {path: volume.read_file(path) for path in files}
    if arming == "python-handler-after-first-read":
        # Python's handler only notes the signal: a fault that it returned from would run again for good.
        signal.signal(signal.SIGBUS, lambda *a: None)
    if arming == "sigbus-blocked":
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGBUS})
    size = os.path.getsize(copy)
    for cut in (size // 2, 64 * 1024, 0, size):  # the last one grows it back, as zeros
        os.truncate(copy, cut)
        seen = outcomes.setdefault(str(cut), [])
        try:
            volume.walk()
            seen.append("ok")
        except morv.MorvError as error:
            seen.append(type(error).__name__)
        for path in files:
            try:
                data = volume.read_file(path)
            except morv.MorvError as error:
                seen.append(type(error).__name__)
                if isinstance(error, morv.IoError):
                    texts.add(str(error))
            else:
                seen.append("ok" if data == whole[path] else "other bytes")
print(json.dumps({"files": len(files), "outcomes": {cut: sorted(set(seen)) for cut, seen in outcomes.items()},
                  "texts": sorted(texts)}))
"""


@pytest.mark.parametrize("arming", ["faulthandler-at-start", "faulthandler-after-open",
                                    "python-handler-after-first-read", "sigbus-blocked"])
@pytest.mark.parametrize("kind, image", [("hfs", "hfsplus/many.hfs"), ("apfs", "apfs/dfvfs-apfs.raw")])
def test_a_volume_file_shrunk_under_an_open_volume_gives_io_errors(fixtures, tmp_path, kind, image, arming):
    flags = ["-X", "faulthandler"] if arming == "faulthandler-at-start" else []
    run = subprocess.run(
        [sys.executable, *flags, "-c", SHRINK_UNDER_AN_OPEN_VOLUME, kind, str(fixtures / image),
         str(tmp_path / "volume"), arming],
        capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert run.returncode == 0, run.stderr[-2000:]
    result = json.loads(run.stdout)
    assert result["files"] > 0
    half, small, empty, regrown = result["outcomes"].values()
    # Shrunk, a call fails as a short read does, or gives the file's bytes where they are still there.
    assert empty == ["IoError"]
    assert set(half) <= {"IoError", "ok"} and "IoError" in small and set(small) <= {"IoError", "ok"}, (half, small)
    assert result["texts"] and all("failed to fill whole buffer" in t for t in result["texts"]), result["texts"]
    # Grown back as zeros, the volume reads as damaged or empty, through the same errors as any read.
    assert all(o in {"IoError", "InvalidFormatError", "FileNotFoundError", "ok", "other bytes"} for o in regrown)
