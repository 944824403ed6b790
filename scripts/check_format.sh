#!/usr/bin/env bash
# Checks that every C++ file of the tree is laid out as .clang-format says, with the clang-format that
# the `test` extra pins (versions lay code out differently, so the system's own is not used).
# `--fix` rewrites the files instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
formatter="${MORV_CLANG_FORMAT:-$root/.venv/bin/clang-format}"
[[ -x "$formatter" ]] || { echo "check_format.sh: $formatter not found (scripts/setup.sh installs it)" >&2; exit 2; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
if [[ "${1:-}" == --fix ]]; then
    "$formatter" -i -- "${files[@]}"
    exit 0
fi
"$formatter" --dry-run -Werror -- "${files[@]}"
