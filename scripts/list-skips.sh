#!/bin/bash
# Lists the tests of the last ctest run in a build folder ($1, default
# build/test) that skipped, each with the reason it printed.
set -euo pipefail
cd "$(dirname "$0")/.."
LOG=${1:-build/test}/Testing/Temporary/LastTest.log
[ -f "$LOG" ] || exit 0
# One ctest entry runs several tests; GoogleTest names each as it
# starts ("[ RUN      ] Suite.Test"), and a skip prints "<file>:<line>: Skipped"
# with the reason on the next line.
awk '
  /^\[ RUN      \] / { name = $4 }
  /: Skipped$/ { getline reason; skips[++n] = sprintf("   %s: %s", name, reason) }
  END {
    if (n) { print "== " n " tests skipped:"; for (i = 1; i <= n; i++) print skips[i] }
  }' "$LOG"
