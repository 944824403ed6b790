"""The main job of the README: the sample images and the script that shows them."""

import pathlib
import subprocess
import sys

from conftest import need_tool

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run(*args):
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, check=True).stdout


def test_sample_image_shows_partitions_and_statistics(tmp_path):
    image = tmp_path / "sample.dmg"
    run(ROOT / "tests" / "builders" / "make_sample.py", image)
    out = run(ROOT / "examples" / "show_dmg.py", image)
    assert "disk image (Apple_HFS : 4)" in out
    assert "DmgStats(partitions=8," in out
    assert "no readable filesystem: HFS+ error: invalid HFS+ signature" in out


def test_volume_sample_shows_its_files_and_package(tmp_path):
    need_tool("xorriso")
    need_tool("bsdtar")
    image = tmp_path / "volume.dmg"
    run(ROOT / "examples" / "make_volume_sample.py", image)
    out = run(ROOT / "examples" / "show_dmg.py", image)
    assert "FilesystemHandle(HfsPlus, open)" in out
    assert "'/Documents/readme.txt'" in out
    assert "package /Hello.pkg, component ''" in out
    assert 'FileEntry(path="./usr/bin/hello", kind="file", size=21)' in out
