"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/ ("seed-*" files).

Seeds are the sample files of the fixtures folder, cut where a file is mostly zeros (a mutation of a
zero block teaches a fuzzer nothing and makes every run slower), plus small files made by the test-side
builders for the forms the samples do not cover. Inputs that a fuzzing campaign found worth keeping sit
beside them under their content hash and are left alone.

    python fuzz/seed_corpus.py [FIXTURES_DIR]     (default: tests/data)
"""

from __future__ import annotations

import gzip
import plistlib
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from builders import dmg  # noqa: E402
from builders.payload import newc, pbzx  # noqa: E402

CORPUS = ROOT / "fuzz" / "corpus"
BLOCK = 4096


def used_blocks(data: bytes, keep_tail: int = 0) -> bytes:
    """`data` up to its last block holding a non-zero byte, leaving out the last `keep_tail` bytes
    from the search (the HFS+ alternate volume header sits 1024 bytes before the end)."""
    body = data[: len(data) - keep_tail] if keep_tail else data
    end = len(body.rstrip(b"\0"))
    return data[: -(-end // BLOCK) * BLOCK]


def plist_of(image: bytes) -> bytes:
    trailer = dmg.read_trailer(image)
    return image[trailer["xml_offset"] : trailer["xml_offset"] + trailer["xml_length"]]


def crafted_images() -> dict[str, bytes]:
    text = b"the quick brown fox jumps over the lazy dog\n" * 40
    images = {}
    for codec in ("raw", "zlib", "bzip2", "xz", "adc") + (("lzfse",) if dmg.lzfse_available() else ()):
        part = dmg.partition_from_data("disk image (Apple_HFS : 1)", text, codec=codec, chunk_size=1024)
        images[f"{codec}.dmg"] = dmg.build_dmg([part])
    zeros = dmg.partition_from_data("free (Apple_Free : 2)", bytes(4096))
    data = dmg.partition_from_data("disk image (Apple_HFS : 1)", text, codec="zlib")
    images["binary-plist.dmg"] = dmg.build_dmg([data, zeros], plist_format="binary")
    images["ascii-plist.dmg"] = dmg.build_dmg([data], plist_format="ascii")
    images["data-offsets.dmg"] = dmg.with_data_offsets(dmg.build_dmg([data, zeros]), filler=100)
    return images


def crafted_plists() -> dict[str, bytes]:
    tree = {
        "resource-fork": {"blkx": [{"Attributes": "0x0050", "Data": b"mish", "ID": "-1", "Name": "x"}]},
        "n": 1 << 40,
        "neg": -3,
        "r": 0.5,
        "t": True,
        "f": False,
        "a": ["\u00e9\u4e2d", b"", {}],
    }
    out = {
        "all-types.xml": plistlib.dumps(tree, fmt=plistlib.FMT_XML),
        "all-types.bplist": plistlib.dumps(tree, fmt=plistlib.FMT_BINARY),
        "ascii.plist": b'{ "resource-fork" = { blkx = ( { Name = "x"; Data = <6d697368>; } ); }; a = (1, "two"); }\n',
    }
    return out


def seeds(fixtures: Path) -> dict[str, dict[str, bytes]]:
    def read(rel: str) -> bytes:
        data = (fixtures / rel).read_bytes()
        return gzip.decompress(data) if rel.endswith(".gz") else data

    pkg = fixtures / "pkg"
    dmg_files = sorted((fixtures / "dmg").glob("*.dmg"))
    images = {p.name: p.read_bytes() for p in dmg_files} | crafted_images()
    tree = [("./bin", 0o40755, b""), ("./bin/tool", 0o100755, b"#!/bin/sh\necho hi\n" * 8),
            ("./bin/link", 0o120777, b"tool"), ("./deep/a/b/c/d", 0o100644, b"x")]
    return {
        "fuzz_plist": {n: plist_of(d) for n, d in images.items()} | crafted_plists(),
        "fuzz_dmg": images,
        "fuzz_hfsplus": {
            "basic.hfs": read("hfsplus/basic.hfs"),
            "unicode.hfs": read("hfsplus/unicode.hfs"),
            "guest-hfsplus.img": used_blocks(read("hfsplus/guest-hfsplus.img.gz"), 1024),
            "guest-hfsx.img": used_blocks(read("hfsplus/guest-hfsx.img.gz"), 1024),
        },
        "fuzz_apfs": {
            # Every object the reader needs lies in the used blocks; the container may claim more.
            "dfvfs-apfs.raw": used_blocks(read("apfs/dfvfs-apfs.raw")),
            "apfs_content.bin": read("apfs/apfs-forensic-apfs_content.bin"),
        },
        "fuzz_xar": {p.name: p.read_bytes() for p in sorted(pkg.glob("*.xar"))}
        | {p.name: p.read_bytes() for p in sorted((pkg / "out").glob("*/*")) if p.suffix in (".xar", ".pkg")},
        "fuzz_pbzx": {p.name: p.read_bytes() for p in sorted((pkg / "out").glob("*/*.pbzx"))}
        | {"multi-chunk.pbzx": pbzx(newc(tree), chunk_size=256)},
        "fuzz_cpio": {p.name: p.read_bytes() for p in sorted((pkg / "out").glob("*/*.cpio"))}
        | {"crafted-newc.cpio": newc(tree)},
    }


def main() -> None:
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    fixtures = Path(sys.argv[1]) if len(sys.argv) == 2 else ROOT / "tests" / "data"
    for target, files in seeds(fixtures).items():
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("seed-*"):
            old.unlink()
        for name, data in files.items():
            (folder / f"seed-{name}").write_bytes(data)
        print(f"{target}: {len(files)} seeds, {sum(map(len, files.values()))} bytes")


if __name__ == "__main__":
    main()
