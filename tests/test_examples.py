"""The main job of the README: the sample images and the script that shows them."""

import pathlib
import subprocess
import sys

from conftest import need_tool

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(*args):
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, check=True).stdout


def test_an_image_without_a_filesystem_shows_its_partitions_and_says_why(tmp_path):
    image = tmp_path / "layout.dmg"
    run(ROOT / "tests" / "builders" / "make_sample.py", image)
    out = run(ROOT / "examples" / "show_dmg.py", image)
    assert "disk image (Apple_HFS : 4)" in out
    assert "DmgStats(partitions=8," in out
    assert "no readable filesystem: HFS+ error: invalid HFS+ signature" in out


def test_the_main_job_sample_shows_the_whole_road_without_an_error(tmp_path):
    """What scripts/sample.sh shows: a GPT disk, its HFS+ volume, the package inside and its payload."""
    need_tool("xorriso")
    need_tool("bsdtar")
    image = tmp_path / "sample.dmg"
    run(ROOT / "examples" / "make_volume_sample.py", image)
    out = run(ROOT / "examples" / "show_dmg.py", image)
    assert "DmgStats(partitions=8," in out
    assert "disk image (Apple_HFS : 4)" in out and "GPT Header (Backup GPT Header : 7)" in out
    assert "FilesystemHandle(HfsPlus, open)" in out
    assert "'/Documents/readme.txt'" in out
    assert "package /Hello.pkg, component '' (flat package): " in out
    assert out.rstrip().endswith('FileEntry(path="./usr/bin/hello", kind="file", size=21)')
    assert "error" not in out.lower()
    script = (ROOT / "scripts" / "sample.sh").read_text()
    assert "examples/make_volume_sample.py" in script and "tests/builders/make_sample.py" not in script
