"""A raw volume image that another program shrinks while a volume is open on it. Its tree nodes are
copied out of a mapping of the file, where a read past the file's new end raises SIGBUS; every call must
instead fail with the I/O error a plain read gives, or succeed where its bytes are still there, and the
process lives on. Runs in a child with faulthandler on, the SIGBUS handler that Python programs most
often have before the module's."""

import json
import subprocess
import sys

import pytest

SHRINK_UNDER_AN_OPEN_VOLUME = r"""
import json, os, shutil, sys
import morv

kind, image, copy = sys.argv[1:]
shutil.copy(image, copy)
opener = morv.HfsVolume if kind == "hfs" else morv.ApfsVolume
outcomes = {}
with opener.open(copy) as volume:
    files = [e.path for e in volume.walk() if e.kind == "file"]
    whole = {path: volume.read_file(path) for path in files}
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
            else:
                seen.append("ok" if data == whole[path] else "other bytes")
print(json.dumps({"files": len(files), "outcomes": {cut: sorted(set(seen)) for cut, seen in outcomes.items()}}))
"""


@pytest.mark.parametrize("kind, image", [("hfs", "hfsplus/many.hfs"), ("apfs", "apfs/dfvfs-apfs.raw")])
def test_a_volume_file_shrunk_under_an_open_volume_gives_io_errors(fixtures, tmp_path, kind, image):
    run = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", SHRINK_UNDER_AN_OPEN_VOLUME, kind, str(fixtures / image),
         str(tmp_path / "volume")],
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    result = json.loads(run.stdout)
    assert result["files"] > 0
    half, small, empty, regrown = result["outcomes"].values()
    # Shrunk, a call fails as a short read does, or gives the file's bytes where they are still there.
    assert empty == ["IoError"]
    assert set(half) <= {"IoError", "ok"} and "IoError" in small and set(small) <= {"IoError", "ok"}, (half, small)
    # Grown back as zeros, the volume reads as damaged or empty, through the same errors as any read.
    assert all(o in {"IoError", "InvalidFormatError", "FileNotFoundError", "ok", "other bytes"} for o in regrown)
