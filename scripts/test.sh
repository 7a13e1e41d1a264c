#!/bin/bash
# Sets up, builds the test configuration (ASan + UBSan), runs every test
# (up to 16 tests of one suite in a process), then each test executable once in a shuffled order
# (scripts/test-shuffled.sh, seed SHUFFLE_SEED) and the thread tests under
# ThreadSanitizer (scripts/tsan.sh), then builds the fuzz targets
# and runs them over their corpora and for a few minutes of new inputs in all
# (FUZZ_BUDGET seconds, JOBS targets at a time). JOBS defaults to the cores
# this process may use. Lists the tests that skipped and why, and ends with
# the time of each phase. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}
FUZZ_BUDGET=${FUZZ_BUDGET:-200}
. scripts/configure.sh

phases=()
t_last=$(date +%s)
t_first=$t_last
phase() {  # phase NAME: the time since the previous phase ended
  local now
  now=$(date +%s)
  phases+=("$(printf '%-20s %5d s' "$1:" $((now - t_last)))")
  t_last=$now
}

scripts/setup.sh
phase "setup"
echo "== building the test configuration (build/test), $JOBS jobs at a time"
configure_preset test
cmake --build build/test -j "$JOBS"
phase "build (test config)"
ctest --test-dir build/test -j "$JOBS" --output-on-failure --no-tests=error
scripts/list-skips.sh build/test
phase "tests"
scripts/test-shuffled.sh build/test
phase "tests (shuffled)"
JOBS="$JOBS" scripts/tsan.sh  # the thread tests again, under ThreadSanitizer
phase "tests (tsan)"
echo "== building the fuzz targets (build/fuzz), $JOBS jobs at a time"
configure_preset fuzz
cmake --build build/fuzz -j "$JOBS"
phase "build (fuzz)"
scripts/fuzz.sh "$FUZZ_BUDGET"
phase "fuzzing"

printf '%s\n' "${phases[@]}"
printf '%-20s %5d s\n' "total:" $(($(date +%s) - t_first))
