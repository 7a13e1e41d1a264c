#!/bin/bash
# Sets up, builds the test configuration (ASan + UBSan), runs every test
# (up to 16 tests in a process), then each test executable once in a shuffled order
# (scripts/test-shuffled.sh, seed SHUFFLE_SEED) and the thread tests under
# ThreadSanitizer (scripts/tsan.sh), then runs the fuzz targets over their
# corpora and for a few minutes of new inputs in all (FUZZ_BUDGET seconds,
# JOBS targets at a time). The ThreadSanitizer and fuzz builds run beside the
# two test phases at the lowest priority. JOBS defaults to the cores this
# process may use. Lists the tests that skipped and why, and ends with the
# time of each phase. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}
FUZZ_BUDGET=${FUZZ_BUDGET:-200}
. scripts/configure.sh
. scripts/test-tmpdir.sh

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
# From here on the tests' files and their database server live on the
# memory file system when the machine has one (scripts/test-tmpdir.sh).
use_memory_tmpdir
trap remove_memory_tmpdir EXIT
# The ThreadSanitizer and fuzz builds only compute, while the test phases
# spend much of their time waiting (servers starting, processes spawning,
# timers): they run beside the tests at the lowest priority, so that they
# take the cores the tests leave idle. Their own process group, so that a
# failing run stops them; their output goes to a log, shown when they fail.
SIDE_LOG=build/side-builds.log
echo "== building the ThreadSanitizer tests and the fuzz targets beside the tests, at the lowest priority (output: $SIDE_LOG)"
t_side=$(date +%s)
set -m
nice -n 19 bash -c '. scripts/configure.sh
  scripts/tsan.sh build && configure_preset fuzz && cmake --build build/fuzz --target fuzz_targets -j "$JOBS"' \
  </dev/null >"$SIDE_LOG" 2>&1 &
SIDE_PID=$!
set +m
trap 'kill -- -"$SIDE_PID" 2>/dev/null || true; remove_memory_tmpdir' EXIT

ctest --test-dir build/test -j "$JOBS" --output-on-failure --no-tests=error
scripts/list-skips.sh build/test
phase "tests"
scripts/test-shuffled.sh build/test
phase "tests (shuffled)"
echo "== waiting for the ThreadSanitizer and fuzz builds"
side_rc=0
wait "$SIDE_PID" || side_rc=$?
trap remove_memory_tmpdir EXIT
side_time=$(( $(date +%s) - t_side ))
if [ "$side_rc" -ne 0 ]; then
  echo "== the ThreadSanitizer or fuzz build failed (exit $side_rc); the end of $SIDE_LOG:"
  tail -n 60 "$SIDE_LOG"
  exit 1
fi
phase "build (tsan, fuzz) wait"
JOBS="$JOBS" scripts/tsan.sh  # the thread tests again, under ThreadSanitizer
phase "tests (tsan)"
scripts/fuzz.sh "$FUZZ_BUDGET"
phase "fuzzing"

printf '%s\n' "${phases[@]}"
# Not a phase of its own: it ran beside the two test phases and the wait.
printf '%-20s %5d s\n' "build (tsan, fuzz), beside the tests:" "$side_time"
printf '%-20s %5d s\n' "total:" $(($(date +%s) - t_first))
