#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh), checks the layout of the C++ files
# (scripts/check_format.sh), then builds and runs every test: the C++ unit
# tests through CTest and the Python suite through pytest.
# Exits non-zero when any step or any test fails; the last line sums up the
# tests of both runners.
set -Eeuo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

export MORV_JOBS="${MORV_JOBS:-$(nproc)}"
jobs="$MORV_JOBS"

bash scripts/setup.sh

# Same choice as setup.sh: the first cmake on PATH unless it does not run.
if ! cmake --version >/dev/null 2>&1; then
    export PATH="/usr/bin:$PATH"
fi

vpy="$root/.venv/bin/python"
results="$root/build/test-results"
cxx_build="$root/build/cxx-tests"
mkdir -p "$results"
rm -f "$results/ctest.xml" "$results/pytest.xml"

declare -a outcome=()
failures=0
record() { # step, status
    outcome+=("$(printf '%-22s %s' "$1" "$2")")
    [[ "$2" == ok* || "$2" == skipped* ]] || failures=$((failures + 1))
}
step() { printf '\n==> [test] %s\n' "$1"; }

# ----------------------------------------------------------------------
# The layout of every C++ file, with the clang-format the test extra pins (scripts/check_format.sh;
# `bash scripts/check_format.sh --fix` lays the files out).
step "C++ layout: clang-format"
if bash scripts/check_format.sh; then
    record "cxx layout" ok
else
    record "cxx layout" "FAILED (exit $?)"
fi

# ----------------------------------------------------------------------
step "C++ tests: configure"
if cmake -S . -B "$cxx_build" -DMORV_TESTS=ON -DMORV_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$vpy"; then
    record "cxx configure" ok
    step "C++ tests: build (-j ${jobs})"
    if cmake --build "$cxx_build" -j "$jobs"; then
        record "cxx build" ok
        step "C++ tests: ctest"
        if ctest --test-dir "$cxx_build" --output-on-failure -j "$jobs" \
            --output-junit "$results/ctest.xml"; then
            record "cxx tests (ctest)" ok
        else
            record "cxx tests (ctest)" "FAILED (exit $?)"
        fi
    else
        record "cxx build" "FAILED (exit $?)"
    fi
else
    record "cxx configure" "FAILED (exit $?)"
fi

# ----------------------------------------------------------------------
step "Python tests: pytest"
rc=0
"$vpy" -m pytest -q --junitxml="$results/pytest.xml" || rc=$?
if ((rc == 0)); then
    record "python tests (pytest)" ok
elif ((rc == 5)) && [[ -z "$(find . -path ./.venv -prune -o -path ./build -prune -o \
    \( -name 'test_*.py' -o -name '*_test.py' \) -print -quit)" ]]; then
    # pytest's "no tests collected" is only a failure once there are tests.
    record "python tests (pytest)" "skipped (no Python test files yet)"
else
    record "python tests (pytest)" "FAILED (exit $rc)"
fi

# ----------------------------------------------------------------------
# The same C++ tests and every fuzz target (over its corpus, then mutated) under AddressSanitizer and
# UBSan, in build/sanitize. MORV_SKIP_SANITIZE=1 leaves it out of a quick local run.
if [[ "${MORV_SKIP_SANITIZE:-0}" == 1 ]]; then
    record "sanitizers and fuzz" "skipped (MORV_SKIP_SANITIZE=1)"
else
    step "C++ tests and fuzz corpus under the sanitizers"
    if bash scripts/sanitize.sh; then
        record "sanitizers and fuzz" ok
    else
        record "sanitizers and fuzz" "FAILED (exit $?)"
    fi
fi

# ----------------------------------------------------------------------
step "summary"
for line in "${outcome[@]}"; do printf '    %s\n' "$line"; done
((failures == 0)) || printf '    test.sh: %d step(s) failed\n' "$failures"
# Counts from both runners' JUnit reports, as one plain closing line.
"$vpy" - "$results/ctest.xml" "$results/pytest.xml" <<'EOF' || echo "total: 0 passed, ${failures} failed"
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = 0
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        continue
    suites = [root] if root.tag == "testsuite" else root.iter("testsuite")
    for s in suites:
        n = int(s.get("tests", 0))
        bad = int(s.get("failures", 0)) + int(s.get("errors", 0))
        skip = int(s.get("skipped", 0)) + int(s.get("disabled", 0))
        passed += max(n - bad - skip, 0)
        failed += bad
        skipped += skip
print(f"total: {passed} passed, {failed} failed, {skipped} skipped")
EOF
((failures == 0)) || exit 1
