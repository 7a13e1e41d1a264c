#!/bin/bash
# Times a cold CI run as a small CI machine sees it: clones a commit of this
# repository (default: the committed main) into a temporary folder and runs
# .ci/run there with an empty compiler cache, pinned to two cores, then
# prints the time of each phase and the total.
#   scripts/ci-time.sh [REF] [CPUS]
# REF is any commit, branch or tag (default main); CPUS is the core list
# given to taskset (default 0,1; two runs on disjoint lists can be compared
# side by side). The run's output is kept in the clone's folder, which the
# script names; the folder is removed when the run passed, unless KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
REF=${1:-main}
CPUS=${2:-0,1}
if ! command -v taskset >/dev/null; then
  echo "ci-time: taskset is missing (Debian package util-linux); it pins the run to $CPUS" >&2
  exit 2
fi
commit=$(git rev-parse --verify "$REF^{commit}") || { echo "ci-time: no commit $REF" >&2; exit 2; }
WORK=$(mktemp -d /tmp/ci-time.XXXXXX)
echo "ci-time: $REF ($(git log -1 --format='%h %s' "$commit" | cut -c1-70))"
echo "ci-time: clone in $WORK, cores $CPUS, empty compiler cache"
git clone -q --no-local "$(pwd)" "$WORK/src"
git -C "$WORK/src" checkout -q "$commit"
mkdir -p "$WORK/ccache"
LOG=$WORK/run.log
t0=$(date +%s)
rc=0
# The cache is empty and private, so that nothing compiled earlier helps;
# nproc inside the pinned run counts the pinned cores only.
(cd "$WORK/src" && CCACHE_DIR="$WORK/ccache" taskset -c "$CPUS" .ci/run) >"$LOG" 2>&1 || rc=$?
t1=$(date +%s)
echo
echo "phase                      seconds"
# scripts/test.sh ends with one "<phase>: <n> s" line per phase.
# A run that failed early has no such lines: the table is empty, not an end.
{ grep -E '^[a-z][a-z (),-]+: +[0-9]+ s$' "$LOG" || true; } | sed -E 's/^([^:]+): +([0-9]+) s$/\1|\2/' |
  awk -F'|' '{ printf "%-26s %7d\n", $1, $2 }'
echo "(the phases follow one another; the row 'beside the tests' overlaps them and is not in the total)"
printf '%-26s %7d  (%d min %d s)\n' "total (wall)" $((t1 - t0)) $(((t1 - t0) / 60)) $(((t1 - t0) % 60))
if [ "$rc" -ne 0 ]; then
  echo "ci-time: .ci/run failed (exit $rc); its output: $LOG"
  tail -n 30 "$LOG"
  exit "$rc"
fi
if [ "${KEEP:-0}" = 1 ]; then
  echo "ci-time: output kept in $LOG"
else
  rm -rf "$WORK"
fi
