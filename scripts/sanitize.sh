#!/usr/bin/env bash
# Builds the C++ tests and the fuzz targets with AddressSanitizer, UBSan and -Werror (build/sanitize),
# runs the tests, then replays every fuzz target over its committed corpus (fuzz/corpus/<target>/) and
# feeds it mutations of that corpus for a short time budget. Exits non-zero on the first failure.
#
#   MORV_JOBS                 parallel build and test jobs (default: nproc)
#   MORV_FUZZ_SECONDS         mutation budget per fuzz target, in seconds (default 45)
#   MORV_FUZZ_SEED            seed of the mutations (default: a new one each run, printed)
set -Eeuo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${MORV_JOBS:-$(nproc)}"
seconds="${MORV_FUZZ_SECONDS:-45}"
seed="${MORV_FUZZ_SEED:-$(date +%s)}"
build="$root/build/sanitize"

if ! cmake --version >/dev/null 2>&1; then
    export PATH="/usr/bin:$PATH"
fi

# Leaks count as failures; undefined behaviour stops at once with a stack. A refused allocation returns
# null as it does without the sanitizer (the readers ask with nothrow new and report what did not fit).
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export MORV_SANITIZED=1

printf '\n==> [sanitize] configure and build (-j %s)\n' "$jobs"
cmake -S . -B "$build" -DMORV_SANITIZE=ON -DMORV_WERROR=ON -DMORV_TESTS=ON -DMORV_FUZZ=ON -DMORV_PYTHON=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$root/.venv/bin/python"
cmake --build "$build" -j "$jobs"

printf '\n==> [sanitize] ctest\n'
ctest --test-dir "$build" --output-on-failure -j "$jobs"

for source in fuzz/fuzz_*.cpp; do
    name="$(basename "$source" .cpp)"
    if [[ -z "$(ls -A "fuzz/corpus/$name" 2>/dev/null)" ]]; then
        echo "sanitize.sh: fuzz target $name has no corpus in fuzz/corpus/$name" >&2
        exit 1
    fi
done
printf '\n==> [sanitize] fuzz targets over their corpus, then %ss of mutations each (seed %s)\n' "$seconds" "$seed"
# One target per job; a target's output is shown when it fails.
replay() {
    local corpus="$1" name
    name="$(basename "$corpus")"
    local log="$build/fuzz/$name.replay.log"
    if "$build/fuzz/$name" -timeout=20 -seed="$2" -mutate=1000000 -max_total_time="$3" "$corpus" >"$log" 2>&1; then
        printf '    %-14s %s\n' "$name" "$(tail -n 1 "$log")"
    else
        printf '    %-14s FAILED (see below)\n' "$name"
        tail -n 60 "$log"
        return 1
    fi
}
export -f replay
export build
status=0
printf '%s\n' fuzz/corpus/*/ | sed 's:/$::' |
    xargs -P "$jobs" -I{} bash -c 'replay "$@"' _ {} "$seed" "$seconds" || status=1
if ((status != 0)); then
    echo "sanitize.sh: to repeat these mutations, run again with MORV_FUZZ_SEED=${seed}" >&2
fi
exit "$status"
