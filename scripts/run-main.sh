#!/bin/bash
# Sets up, builds the release configuration and runs the main job: a sample
# server (two domains, a handful of accounts, the groupware database) and
# sample address books are created, durav.conf is written beside the tool,
# `quillbeck "*"` imports every book, and the contacts of each account are
# counted. Exits with the tool's exit code.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

mkdir -p build
LOG=build/run-main-build.log
echo "== building the release configuration (log: $LOG)"
if ! { cmake --preset release && cmake --build build/release -j 3; } >"$LOG" 2>&1; then
  tail -n 30 "$LOG"
  echo "== build failed, see $LOG"
  exit 1
fi

BIN=build/release/src/migration
WORK=$(pwd)/build/release/sample
rm -rf "$WORK"
mkdir -p "$WORK/config" "$WORK/books"
build/release/tools/corvane_seed sample "$WORK/config" "$WORK/books"
# The tool reads the book root from durav.conf; the API library finds the
# server's configuration folder from api.conf beside it.
printf '%s/' "$WORK/books" > "$BIN/durav.conf"
printf '%s\n' "$WORK/config" > "$BIN/api.conf"
echo "== sample server: $WORK/config"
echo "== books before the run:"
find "$WORK/books" -type f -name '*.vab*' | sed "s|$WORK/books/|   |" | sort

echo "== $BIN/quillbeck \"*\""
rc=0
"$BIN/quillbeck" "*" || rc=$?
echo "== exit code $rc"
echo "== contacts per account"
build/release/tools/corvane_seed count "$WORK/config"
echo "== books after the run (.vab.done: imported; a group account's book is not read)"
find "$WORK/books" -type f -name '*.vab*' | sed "s|$WORK/books/|   |" | sort
exit $rc
