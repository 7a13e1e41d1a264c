#!/bin/bash
# Sets up, builds the release configuration and runs the main job: a sample
# server (two domains, a handful of accounts, the groupware database) and
# sample address books are created, durav.conf is written beside the tool,
# `quillbeck "*"` imports every book, and the contacts of each account are
# counted.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)"

BIN=build/release/src/migration
WORK=$(pwd)/build/release/sample
rm -rf "$WORK"
mkdir -p "$WORK/config" "$WORK/books"
build/release/tools/corvane_seed sample "$WORK/config" "$WORK/books"
# The tool reads the book root from durav.conf; the API library finds the
# server's configuration folder from api.conf beside it.
printf '%s/' "$WORK/books" > "$BIN/durav.conf"
printf '%s\n' "$WORK/config" > "$BIN/api.conf"

echo "== quillbeck \"*\""
rc=0
"$BIN/quillbeck" "*" || rc=$?
echo "== exit code $rc"
echo "== contacts per account"
build/release/tools/corvane_seed count "$WORK/config"
echo "== books"
find "$WORK/books" -type f -name '*.vab*' | sed "s|$WORK/books/||" | sort
exit $rc
