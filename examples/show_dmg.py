"""Print the partitions and statistics of a disk image, and the filesystem and packages inside it.

    python examples/show_dmg.py IMAGE.dmg
"""

import sys

import morv


def show_image(path: str) -> None:
    with morv.DmgArchive.open(path) as archive:
        stats = archive.stats
        print(f"{path}: UDIF version {stats.version}, {stats.sector_count} sectors")
        print(f"{'id':>4}  {'type':<6} {'size':>12} {'stored':>12}  name")
        for p in archive.partitions:
            print(f"{p.id:>4}  {p.partition_type:<6} {p.size:>12} {p.compressed_size:>12}  {p.name}")
        print(stats)
        print(archive.compression_info)
        print(f"space saved: {stats.space_savings:.1f} %")


def show_filesystem(path: str) -> None:
    with morv.open(path) as dmg:
        try:
            fs = dmg.filesystem()
        except morv.MorvError as e:
            print(f"no readable filesystem: {e}")
            return
    with fs:
        print(fs, fs.volume_info)
        for entry in fs.walk():
            print(f"  {entry.kind:<9} {entry.size:>8}  {entry.path!r}")
        packages = [w.path for w in fs.walk() if w.kind == "file" and w.path.endswith(".pkg")]
        for pkg_path in packages:
            pkg = fs.open_pkg(pkg_path)
            for component in pkg.components:
                payload = pkg.payload(component)
                # A flat package has no component folders: its one payload is named by the empty string.
                shown = f"{component!r} (flat package)" if component == "" else repr(component)
                print(f"package {pkg_path}, component {shown}: {payload.decompressed_size} bytes of cpio")
                for entry in payload.list():
                    print(f"  {entry}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    show_image(sys.argv[1])
    show_filesystem(sys.argv[1])
