#!/bin/bash
# Runs each test executable of a test build ($1, default build/test) once as
# a whole, its tests in an order shuffled with a fixed seed (SHUFFLE_SEED,
# default 1), JOBS executables at a time. ctest runs every test in a process
# of its own; here a test that leans on what another one left behind fails.
# Prints the seed, and for a failing executable the end of its log and the
# command that replays the same order. Non-zero when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/test}
SEED=${SHUFFLE_SEED:-1}
SLOTS=${JOBS:-$(nproc)}
[ "$SLOTS" -lt 1 ] && SLOTS=1
mapfile -t bins < <(find "$BUILD/tests" -mindepth 2 -maxdepth 2 -type f -name 'test_*' -perm -u+x | sort)
[ ${#bins[@]} -eq 0 ] && { echo "no test executables under $BUILD/tests"; exit 1; }
# The longest executables start first, so that none starts last and runs on
# alone: each one's seconds are the sum of the times ctest last measured for
# its chunks (in the chunk lists ctest reads, test_<name>_chunks.cmake).
# Without such times the order stays by name.
COSTS=$BUILD/Testing/Temporary/CTestCostData.txt
if [ -f "$COSTS" ]; then
  mapfile -t bins < <(
    awk '
      FNR == 1 { file++ }
      file == 1 && /^---/ { done = 1 }
      file == 1 && !done && NF == 3 { cost[$1] = $3 }
      file > 1 && /^add_test\(/ {
        n = split($0, f, /\]==\] \[==\[|\(\[==\[/)
        if (n >= 4) sum[f[4]] += cost[f[2]]
      }
      END { for (exe in sum) printf "%.1f %s\n", sum[exe], exe }' \
      "$COSTS" $(find "$BUILD/tests" -name 'test_*_chunks.cmake') /dev/null |
    sort -k1,1 -rn | while read -r _ exe; do
      for bin in "${bins[@]}"; do [ "$bin" -ef "$exe" ] && echo "$bin"; done
    done
    # Executables without measured times keep their place after the others.
    for bin in "${bins[@]}"; do echo "$bin"; done)
  mapfile -t bins < <(printf '%s\n' "${bins[@]}" | awk '!seen[$0]++')
fi
# The tests' files and the database server on the memory file system, as
# in scripts/test.sh (which, when it runs this, has chosen the folder).
. scripts/test-tmpdir.sh
use_memory_tmpdir
trap remove_memory_tmpdir EXIT
LOGS=$(mktemp -d)
# One database server for every executable: one each, started all at once
# on a loaded machine, have not all come up in time. Each test makes its own
# database on it, named after its process.
DB_STATE="$LOGS/db-servers.state"
trap 'scripts/db-servers.sh stop "$DB_STATE" >/dev/null 2>&1 || true; rm -rf "$LOGS"; remove_memory_tmpdir' EXIT
scripts/db-servers.sh start "$DB_STATE"
export CORVANE_DB_SERVERS="$DB_STATE"

echo "== each test executable once, shuffled with seed $SEED"
run_one() {
  local bin=$1 name rc=0
  name=$(basename "$bin")
  # From the executable's folder, as ctest runs it. Leaks are checked by
  # ctest's runs of each test; at the end of a whole run the threads the
  # database engines leave behind have crashed LeakSanitizer's tracer.
  # The whole output is kept, so that a run cut off by the time limit names
  # the test it was in; the limit is wide, as a loaded machine slows the
  # longest executables several times over.
  (cd "$(dirname "$bin")" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" timeout 2400 "./$name" --gtest_shuffle --gtest_random_seed="$SEED") \
    >"$LOGS/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$LOGS/$name.rc"
}
running=0
for bin in "${bins[@]}"; do
  if [ "$running" -ge "$SLOTS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$bin" &
  running=$((running + 1))
done
wait

failed=0
for bin in "${bins[@]}"; do
  name=$(basename "$bin")
  rc=$(cat "$LOGS/$name.rc" 2>/dev/null || echo "no result")
  if [ "$rc" = 0 ]; then
    echo "$name: $(grep -E '^\[  PASSED  \]' "$LOGS/$name.log" | tail -n 1)"
  else
    failed=1
    echo "$name: FAILED (exit $rc); replay: (cd $(dirname "$bin") && ./$name --gtest_shuffle --gtest_random_seed=$SEED)"
    {
      [ "$rc" != 124 ] || echo "cut off by the time limit in: $(grep -E '^\[ RUN' "$LOGS/$name.log" | tail -n 1)"
      # Each failure with the lines that explain it, then the end of the log.
      grep -E -B1 -A12 ': Failure$|^==[0-9]+==ERROR|runtime error:' "$LOGS/$name.log" | head -n 120 || true
      echo "..."
      tail -n 25 "$LOGS/$name.log"
    } | sed "s/^/  $name | /"
  fi
done
exit $failed
