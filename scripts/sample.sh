#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh), makes a small sample disk image and
# shows its partitions and statistics through morv.
set -Eeuo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

vpy="$root/.venv/bin/python"
sample="build/sample.dmg"
for f in tests/builders/make_sample.py examples/show_dmg.py; do
    [[ -f "$f" ]] || { printf 'sample.sh: %s is missing\n' "$f" >&2; exit 1; }
done
mkdir -p build

printf '\n==> [sample] making %s\n' "$sample"
"$vpy" tests/builders/make_sample.py "$sample" ||
    { printf 'sample.sh: making the sample image failed\n' >&2; exit 1; }

printf '\n==> [sample] examples/show_dmg.py %s\n' "$sample"
"$vpy" examples/show_dmg.py "$sample" ||
    { printf 'sample.sh: examples/show_dmg.py failed\n' >&2; exit 1; }

volume_sample="build/sample-volume.dmg"
printf '\n==> [sample] making %s (an HFS+ volume with a package inside)\n' "$volume_sample"
"$vpy" examples/make_volume_sample.py "$volume_sample" ||
    { printf 'sample.sh: making the volume sample failed\n' >&2; exit 1; }

printf '\n==> [sample] examples/show_dmg.py %s\n' "$volume_sample"
"$vpy" examples/show_dmg.py "$volume_sample" ||
    { printf 'sample.sh: examples/show_dmg.py failed\n' >&2; exit 1; }
