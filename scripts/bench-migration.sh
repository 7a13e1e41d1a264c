#!/bin/bash
# Migration throughput (release build): N accounts with M contacts each
# (default 100 x 1000) imported by quillbeck, beside the floor cost of the
# same rows inserted straight into SQLite with prepared statements, one
# transaction per contact, under the same journal and synchronous settings.
# Also the dry run's throughput in MB/s of books.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-100}
M=${2:-1000}
BIN=build/release/src/migration
SEED=build/release/tools/corvane_seed
[ -x "$BIN/quillbeck" ] && [ -x "$SEED" ] || { echo "build the release configuration first"; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillbeck-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
RUN="$WORK/bin"
mkdir -p "$RUN" "$WORK/config" "$WORK/books" "$WORK/floor"
cp "$BIN/quillbeck" "$BIN/api.so" "$RUN/"
printf '%s/' "$WORK/books" > "$RUN/durav.conf"
"$SEED" bulk "$WORK/config" "$WORK/books" "$N" "$M"
BYTES=$(find "$WORK/books" -name '*.vab' -printf '%s\n' | awk '{s+=$1} END {print s}')
TOTAL=$((N * M))

now() { date +%s.%N; }
t0=$(now)
CORVANE_CONFIG="$WORK/config" "$RUN/quillbeck" "*@bench.example" dry >/dev/null
t1=$(now)
CORVANE_CONFIG="$WORK/config" "$RUN/quillbeck" "*@bench.example" >/dev/null
t2=$(now)
read -r _ _ FLOOR < <("$SEED" floor "$WORK/floor" "$N" "$M")

awk -v n="$TOTAL" -v b="$BYTES" -v d0="$t0" -v d1="$t1" -v d2="$t2" -v floor="$FLOOR" -v N="$N" -v M="$M" 'BEGIN {
  dry = d1 - d0; real = d2 - d1; rate = n / real;
  printf "accounts x contacts:     %d x %d (%d contacts, %.1f MB of books)\n", N, M, n, b / 1e6;
  printf "quillbeck import:        %.2f s, %.0f contacts/s\n", real, rate;
  printf "SQLite floor:            %.0f contacts/s (WAL, synchronous=FULL, one transaction per contact)\n", floor;
  printf "tool / floor:            %.0f%%\n", 100 * rate / floor;
  printf "dry run:                 %.2f s, %.1f MB/s of books\n", dry, b / 1e6 / dry;
}'
