#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh), makes a sample disk image laid out as
# hdiutil lays out a GPT disk, with an HFS+ volume holding an installer package,
# and shows the whole road through morv: the image's partitions and statistics,
# the filesystem and its files, the package, its payload and the cpio entries.
set -Eeuo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

vpy="$root/.venv/bin/python"
sample="build/sample.dmg"
for f in examples/make_volume_sample.py examples/show_dmg.py; do
    [[ -f "$f" ]] || { printf 'sample.sh: %s is missing\n' "$f" >&2; exit 1; }
done
mkdir -p build

printf '\n==> [sample] making %s (a GPT disk with an HFS+ volume and a package inside)\n' "$sample"
"$vpy" examples/make_volume_sample.py "$sample" ||
    { printf 'sample.sh: making the sample image failed\n' >&2; exit 1; }

printf '\n==> [sample] examples/show_dmg.py %s\n' "$sample"
"$vpy" examples/show_dmg.py "$sample" ||
    { printf 'sample.sh: examples/show_dmg.py failed\n' >&2; exit 1; }
