#!/bin/bash
# Lists the tests of the last ctest run in a build folder ($1, default
# build/test) that skipped, each with the reason it printed.
set -euo pipefail
cd "$(dirname "$0")/.."
LOG=${1:-build/test}/Testing/Temporary/LastTest.log
[ -f "$LOG" ] || exit 0
# A test's output holds "<file>:<line>: Skipped" and the reason on the next line.
awk '
  / Testing: / { sub(/^.* Testing: /, ""); name = $0 }
  /: Skipped$/ { getline reason; skips[++n] = sprintf("   %s: %s", name, reason) }
  END {
    if (n) { print "== " n " tests skipped:"; for (i = 1; i <= n; i++) print skips[i] }
  }' "$LOG"
