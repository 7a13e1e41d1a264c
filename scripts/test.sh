#!/bin/bash
# Sets up, builds the test configuration (ASan + UBSan), runs every test in
# a process of its own, then each test executable once in a shuffled order
# (scripts/test-shuffled.sh, seed SHUFFLE_SEED) and the thread tests under
# ThreadSanitizer (scripts/tsan.sh), then builds the fuzz targets
# and runs them over their corpora and for a few minutes of new inputs in all
# (FUZZ_BUDGET seconds, JOBS targets at a time). Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}
FUZZ_BUDGET=${FUZZ_BUDGET:-200}

t0=$(date +%s)
scripts/setup.sh
cmake --preset test >/dev/null
cmake --build build/test -j "$JOBS"
t1=$(date +%s)
ctest --test-dir build/test -j "$JOBS" --output-on-failure --no-tests=error
scripts/test-shuffled.sh build/test
JOBS="$JOBS" scripts/tsan.sh  # the thread tests again, under ThreadSanitizer
t2=$(date +%s)
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$JOBS"
t3=$(date +%s)
scripts/fuzz.sh "$FUZZ_BUDGET"
t4=$(date +%s)

echo "build (test config): $((t1 - t0)) s"
echo "tests:               $((t2 - t1)) s"
echo "build (fuzz):        $((t3 - t2)) s"
echo "fuzzing:             $((t4 - t3)) s"
