#!/bin/bash
# Runs one chunk of a test executable for ctest (the command and its
# arguments). LeakSanitizer's own tracer, which stops every thread and walks
# their thread-local blocks for the leak check at exit, crashes in some
# chunks that load and unload database clients ("Tracer caught signal 11",
# after every test has passed and before any leak is reported; a fault of
# the sanitizer's walk, which no option avoids without false leak reports
# elsewhere). Such a run gives no leak verdict, so it, and only it, is made
# once more with the leak check off, for the verdict on the tests.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ] && grep -q 'Tracer caught signal' "$out" &&
   grep -q 'LeakSanitizer has encountered a fatal error' "$out" &&
   ! grep -q '^\[  FAILED  \]' "$out" && ! grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$out"; then
  echo "== LeakSanitizer's tracer crashed at exit after the tests passed; running the chunk once more without the leak check"
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@"
  rc=$?
fi
exit "$rc"
