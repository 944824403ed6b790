"""Write a disk image laid out as hdiutil lays out a GPT disk, whose Apple_HFS partition is a real HFS+
volume with an installer package in it.

    python examples/make_volume_sample.py OUT.dmg

The volume is made by xorriso from a small folder; the package is a flat XAR (written by bsdtar) whose
payload is a PBZX stream written by morv over a cpio archive written by morv. morv's DmgBuilder writes the
image: a protective MBR, the GPT headers and tables, two free ranges and the volume, as eight partitions
with hdiutil's names.
"""

import pathlib
import subprocess
import sys
import tempfile

import morv

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from builders.hfs import hfs_volume_from_folder  # noqa: E402
from builders.make_sample import gpt_disk  # noqa: E402


def make_package(path: pathlib.Path, work: pathlib.Path) -> None:
    tree = work / "pkg"
    tree.mkdir()
    (tree / "PackageInfo").write_text('<pkg-info identifier="org.example.hello" version="1.0"/>\n')
    cpio = morv.CpioBuilder()
    cpio.add_directory("./usr", mode=0o755)
    cpio.add_directory("./usr/bin", mode=0o755)
    cpio.add_file("./usr/bin/hello", b"#!/bin/sh\necho hello\n", mode=0o755)
    writer = morv.PbzxWriter(str(tree / "Payload"))
    writer.write_cpio(cpio.finish())
    writer.finish()
    subprocess.run(["bsdtar", "--format", "xar", "-C", str(tree), "-cf", str(path), "PackageInfo", "Payload"],
                   check=True)


def main(out: str) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        src = work / "src"
        (src / "Documents").mkdir(parents=True)
        (src / "Documents" / "readme.txt").write_text("A sample volume made by examples/make_volume_sample.py\n")
        make_package(src / "Hello.pkg", work)
        volume = hfs_volume_from_folder(src, work)
    volume += bytes(-len(volume) % 4096)  # whole 4 KiB blocks, as hdiutil aligns its volumes
    builder = morv.DmgBuilder()
    for name, data in gpt_disk(volume):
        builder.add_partition(name, data)
    builder.build(out)
    print(out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    main(sys.argv[1])
