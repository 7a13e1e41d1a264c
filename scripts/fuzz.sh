#!/bin/bash
# Runs every fuzz target of build/fuzz over its seed corpus, then on new
# inputs, JOBS targets at a time (default: the number of cores). A target is
# a link <Name>_fuzz to the one fuzz executable, which runs the target its
# link names. The targets share $1 seconds (default 200) of wall time: each
# runs for the budget divided by the number of rounds it takes to run them
# all JOBS at a time, at least 5 seconds, so more targets do not lengthen
# the stage as long as the cores keep up. A crash fails the script; the
# report names the target, shows the end of its log and keeps the input
# under build/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUDGET=${1:-200}
shopt -s nullglob
# The targets are the sources' (fuzz/<Name>_fuzz.cpp), each run through its
# link: a file of that name that is no link (an executable left by a build
# folder from before the one executable) or a missing link fails the run
# rather than running a stale binary or silently leaving a target out, and
# a link whose source is gone is not run.
[ -x build/fuzz/fuzz/corvane_fuzz ] || { echo "fuzz: no build/fuzz/fuzz/corvane_fuzz, nothing to run"; exit 0; }
bins=()
stale=()
for src in fuzz/*_fuzz.cpp; do
  b=build/fuzz/fuzz/$(basename "$src" .cpp)
  if [ -L "$b" ] && [ "$b" -ef build/fuzz/fuzz/corvane_fuzz ]; then
    bins+=("$b")
  else
    stale+=("$b")
  fi
done
if [ ${#stale[@]} -gt 0 ]; then
  echo "fuzz: not links to corvane_fuzz (build the fuzz_targets target of build/fuzz again): ${stale[*]}"
  exit 1
fi
[ ${#bins[@]} -eq 0 ] && exit 0
SLOTS=${JOBS:-$(nproc)}
[ "$SLOTS" -lt 1 ] && SLOTS=1
[ "$SLOTS" -gt ${#bins[@]} ] && SLOTS=${#bins[@]}
ROUNDS=$(( (${#bins[@]} + SLOTS - 1) / SLOTS ))
EACH=$(( BUDGET / ROUNDS ))
[ "$EACH" -lt 5 ] && EACH=5
CRASHES=build/fuzz/crashes
mkdir -p "$CRASHES"
LOGS=$(mktemp -d)
trap 'rm -rf "$LOGS"' EXIT

# One target: the corpus, then EACH seconds of new inputs; its output goes to
# $LOGS/<name>.log and its exit code to $LOGS/<name>.rc.
fuzz_one() {
  local name=$1 bin=$2 seeds=fuzz/corpus/$1 work rc=0
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  # libFuzzer runs every input of the corpus first, whatever the time
  # limit, and then new inputs; it stops only once the whole seconds since
  # its start exceed -max_total_time, so a limit of EACH - 1 runs a target
  # EACH seconds (longer when its corpus takes longer). A target's first
  # input also makes its set-up (a database schema takes seconds on a
  # loaded machine), so an input may run 30 s before it counts as hung.
  "$bin" -max_total_time="$((EACH - 1))" -rss_limit_mb=2048 -timeout=30 -print_final_stats=0 \
    -artifact_prefix="$CRASHES/$name-" "$work" >"$LOGS/$name.log" 2>&1 || rc=$?
  rm -rf "$work"
  echo "$rc" >"$LOGS/$name.rc"
}

echo "fuzz: ${#bins[@]} targets, $SLOTS at a time, corpus then ${EACH}s of new inputs each"
running=0
for bin in "${bins[@]}"; do
  if [ "$running" -ge "$SLOTS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$(basename "$bin" _fuzz)" "$bin" &
  running=$((running + 1))
done
wait

failed=()
for bin in "${bins[@]}"; do
  name=$(basename "$bin" _fuzz)
  rc=$(cat "$LOGS/$name.rc" 2>/dev/null || echo "no result")
  if [ "$rc" = 0 ]; then
    echo "fuzz $name: $(tail -n 1 "$LOGS/$name.log")"
  else
    failed+=("$name")
    echo "fuzz $name: FAILED (exit $rc)"
    tail -n 40 "$LOGS/$name.log" | sed "s/^/  $name | /"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]} (inputs under $CRASHES)"
  exit 1
fi
