#!/bin/bash
# Runs one chunk of a test executable for ctest (the command and its
# arguments). LeakSanitizer's own tracer, which stops every thread for the
# leak check at exit, now and then crashes on the threads the database
# clients leave ending ("Tracer caught signal 11"), after every test has
# passed and before any leak is reported: that is no verdict on the tests,
# so such a run, and only such a run, is made once more.
# The database clients are loaded and unloaded at run time and some keep
# thread-local data; walking the dynamic thread-local blocks of such an
# unloaded client, the tracer crashes every time in some chunks. Blocks the
# dynamic linker allocated are therefore not taken for roots of their own (the
# code under test keeps no heap pointer only there).
export LSAN_OPTIONS="use_ld_allocations=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ] && grep -q 'Tracer caught signal' "$out" &&
   grep -q 'LeakSanitizer has encountered a fatal error' "$out" &&
   ! grep -q '^\[  FAILED  \]' "$out" && ! grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$out"; then
  echo "== LeakSanitizer's tracer crashed at exit after the tests passed; running the chunk once more"
  "$@"
  rc=$?
fi
exit "$rc"
