"""Print the partitions and statistics of a disk image.

    python examples/show_dmg.py IMAGE.dmg
"""

import sys

import morv


def main(path: str) -> None:
    with morv.DmgArchive.open(path) as archive:
        stats = archive.stats
        print(f"{path}: UDIF version {stats.version}, {stats.sector_count} sectors")
        print(f"{'id':>4}  {'type':<6} {'size':>12} {'stored':>12}  name")
        for p in archive.partitions:
            print(f"{p.id:>4}  {p.partition_type:<6} {p.size:>12} {p.compressed_size:>12}  {p.name}")
        print(stats)
        print(archive.compression_info)
        print(f"space saved: {stats.space_savings:.1f} %")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    main(sys.argv[1])
