#!/bin/bash
# Migration throughput (release build).
#   scripts/bench-migration.sh [--mariadb] [accounts] [contacts]
# N accounts with M contacts each (default 100 x 1000) imported by
# quillbeck, beside the floor: the statements the groupware runs for each
# contact (the duplicate query, then both inserts in one transaction; see
# tools/seed.cpp), run straight on a fresh database of the same kind under
# the same durability settings with the client library's prepared
# statements, compiled once, before and after the import. A contact's
# time is split into SQL (the floor), conversion (GWContactImport_bench)
# and the rest, and the CPU time of both sides is shown. Then one account's
# rerun into a full folder of RERUN contacts (default 10000): the same book
# again (every contact a duplicate) and a book of as many new contacts, with
# the plans of the duplicate test's queries on that folder. Also the dry
# run's throughput in MB/s of books.
#
# The groupware database is the embedded SQLite one (WAL, synchronous=FULL)
# unless --mariadb is given: then a private MariaDB server is started by
# scripts/db-servers.sh (socket only, its own defaults) and stopped on exit.
# CORVANE_BUILD names the release build folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
MARIADB=0
if [ "${1:-}" = "--mariadb" ]; then
  MARIADB=1
  shift
fi
N=${1:-100}
M=${2:-1000}
R=${RERUN:-10000}
BUILD=${CORVANE_BUILD:-build/release}
BIN=$BUILD/src/migration
SEED=$BUILD/tools/corvane_seed
[ -x "$BIN/quillbeck" ] && [ -x "$SEED" ] || { echo "build the release configuration first ($BUILD)"; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillbeck-bench-XXXXXX")
STATE="$WORK/db.state"
cleanup() {
  [ -f "$STATE" ] && scripts/db-servers.sh stop "$STATE"
  rm -rf "$WORK"
}
trap cleanup EXIT

# The groupware connection string of a new database NAME: empty for SQLite
# (each configuration folder keeps its own file).
if [ "$MARIADB" = 1 ]; then
  scripts/db-servers.sh start "$STATE"
  # shellcheck disable=SC1090
  . "$STATE"
  PATH="$PATH:/usr/sbin"
fi
new_database() {
  [ "$MARIADB" = 1 ] || return 0
  scripts/db-servers.sh database "$STATE" "$1"
}
BACKEND=SQLite
[ "$MARIADB" = 1 ] && BACKEND=MariaDB

RUN="$WORK/bin"
mkdir -p "$RUN" "$WORK/config" "$WORK/books"
cp "$BIN/quillbeck" "$BIN/api.so" "$RUN/"
printf '%s/' "$WORK/books" > "$RUN/durav.conf"
CS=$(new_database bench_tool)
"$SEED" bulk "$WORK/config" "$WORK/books" "$N" "$M" $CS
BYTES=$(find "$WORK/books" -name '*.vab' -printf '%s\n' | awk '{s+=$1} END {print s}')
TOTAL=$((N * M))

# The floor runs once before and once after the import, each on a fresh
# database, so that a change of the machine's load during the run weighs on
# both sides alike; the mean counts.
# Each timed process's CPU time (user + system seconds) goes to FILE.cpu:
# on a machine whose disk is shared, the wall time of a synchronous commit
# drifts from minute to minute, the CPU time hardly.
timed() {
  local file=$1
  shift
  local TIMEFORMAT='%U %S'
  { time "$@" >"$file" 2>"$file.err"; } 2>"$file.cpu" || { cat "$file.err" >&2; return 1; }
}
cpu() { awk '{print $1 + $2}' "$1.cpu"; }
floor() {
  rm -rf "$WORK/floor"
  mkdir -p "$WORK/floor"
  timed "$WORK/$1" "$SEED" floor "$WORK/floor" "$N" "$M" $(new_database "$1")
}
floor bench_floor1
{ read -r _ FLOOR1 _; read -r SETTINGS; } <"$WORK/bench_floor1"

now() { date +%s.%N; }
t0=$(now)
CORVANE_CONFIG="$WORK/config" "$RUN/quillbeck" "*@bench.example" dry >/dev/null
t1=$(now)
CORVANE_CONFIG="$WORK/config" timed "$WORK/tool" "$RUN/quillbeck" "*@bench.example"
t2=$(now)
STORED=$("$SEED" count "$WORK/config" | awk '{s+=$2} END {print s+0}')
[ "$STORED" = "$TOTAL" ] || { echo "the import stored $STORED contacts, not $TOTAL"; exit 1; }
floor bench_floor2
read -r _ FLOOR2 _ <"$WORK/bench_floor2"
TOOLCPU=$(cpu "$WORK/tool")
FLOORCPU=$(awk -v a="$(cpu "$WORK/bench_floor1")" -v b="$(cpu "$WORK/bench_floor2")" 'BEGIN {print (a + b) / 2}')

# The rerun: one account of R contacts, imported once into its empty
# folder, then the same book again, then R new contacts.
RW="$WORK/rerun"
mkdir -p "$RW/config" "$RW/books" "$RW/bin"
cp "$BIN/quillbeck" "$BIN/api.so" "$RW/bin/"
printf '%s/' "$RW/books" > "$RW/bin/durav.conf"
RCS=$(new_database bench_rerun)
"$SEED" bulk "$RW/config" "$RW/books" 1 "$R" $RCS
BOOK="$RW/books/bench.example/user0/user0.vab"
rerun() {
  local s e
  s=$(now)
  CORVANE_CONFIG="$RW/config" "$RW/bin/quillbeck" "user0@bench.example" >/dev/null
  e=$(now)
  awk -v s="$s" -v e="$e" 'BEGIN {printf "%.3f", e - s}'
}
stored() { "$SEED" count "$RW/config" | awk '{s+=$2} END {print s+0}'; }
R0=$(rerun)
C0=$(stored)
mv "$BOOK.done" "$BOOK"
RA=$(rerun)
CA=$(stored)
rm -f "$BOOK.done"
"$SEED" book "$RW/books" user0@bench.example "$R" "$R"
RB=$(rerun)
CB=$(stored)
[ "$C0" = "$R" ] && [ "$CA" = "$R" ] && [ "$CB" = $((2 * R)) ] ||
  { echo "rerun counts $C0 / $CA / $CB, expected $R / $R / $((2 * R))"; exit 1; }

# The queries of the duplicate test on that folder, as the groupware sends
# them: the candidates by name, then a candidate's locations and attributes.
if [ "$MARIADB" = 1 ]; then
  sql() { mariadb --no-defaults --socket="$DB_MARIADB_SOCKET" -uroot "$@" bench_rerun; }
  explain() { sql -t -e "EXPLAIN $1"; }
  GRP=$(sql -N -e "SELECT ITMGRP_ID FROM ContactItem LIMIT 1")
  ITM=$(sql -N -e "SELECT ITM_ID FROM ContactItem LIMIT 1")
else
  DB="$RW/config/calendar/groupware.db"
  explain() { sqlite3 "$DB" "EXPLAIN QUERY PLAN $1"; }
  GRP=$(sqlite3 "$DB" "SELECT ITMGRP_ID FROM ContactItem LIMIT 1")
  ITM=$(sqlite3 "$DB" "SELECT ITM_ID FROM ContactItem LIMIT 1")
fi
PLAN=$(
  explain "SELECT * FROM ContactItem WHERE ITMGRP_ID = '$GRP' And ((ItmFolder='Contacts' And ItmClass IN \
('C', 'L')) And (ItmClassifyAs = 'Person 5 user0'))"
  explain "SELECT * FROM ContactLocation WHERE LCTITM_ID = '$ITM'"
  explain "Select ATR_ID, AtrType, AtrParam, DataValue From (Select a.ATR_ID As ATR_ID, a.ATRITM_ID As \
ATRITM_ID, a.AtrType As AtrType, a.AtrParam As AtrParam, v.AtvChunk As AtvChunk, v.DataValue As DataValue From \
ItemAttribute a Left Join ItemAttributeValue v On v.ATR_ID = a.ATR_ID) x Where ATRITM_ID = '$ITM' Order By \
ATR_ID, AtvChunk"
)

# The conversion half of a contact (GWContactImport_bench, no database), when built.
CONV=-1
PARSE=-1
if [ -x "$BUILD/bench/GWContactImport_bench" ]; then
  read -r PARSE CONV < <("$BUILD/bench/GWContactImport_bench" --benchmark_format=csv 2>/dev/null |
    awk -F, '/BM_BookParse/ {p = 1e6 / $11} /BM_ContactToRows/ {c = 1e6 / $11} END {print p, c}')
fi

awk -v n="$TOTAL" -v b="$BYTES" -v d0="$t0" -v d1="$t1" -v d2="$t2" -v f1="$FLOOR1" -v f2="$FLOOR2" \
  -v N="$N" -v M="$M" -v be="$BACKEND" -v set="$SETTINGS" -v r="$R" -v r0="$R0" -v ra="$RA" -v rb="$RB" -v conv="$CONV" -v parse="$PARSE" -v tcpu="$TOOLCPU" -v fcpu="$FLOORCPU" 'BEGIN {
  dry = d1 - d0; real = d2 - d1; rate = n / real;
  printf "back-end:                %s (%s)\n", be, set;
  printf "accounts x contacts:     %d x %d (%d contacts, %.1f MB of books)\n", N, M, n, b / 1e6;
  printf "quillbeck import:        %.2f s, %.0f contacts/s, %.0f us per contact\n", real, rate, 1e6 * real / n;
  fs = (f1 + f2) / 2; floor = n / fs;
  printf "floor:                   %.2f s, %.0f contacts/s, %.0f us per contact (duplicate query + 2 inserts, %s, one transaction per contact; mean of %.2f s before and %.2f s after the import)\n", fs, floor, 1e6 * fs / n, "prepared", f1, f2;
  printf "tool / floor:            %.0f%%\n", 100 * rate / floor;
  tool = 1e6 * real / n; sql = 1e6 * fs / n;
  printf "split per contact:       %.0f us in all: SQL %.0f us (the floor)", tool, sql;
  if (conv >= 0)
    printf ", conversion %.1f us + book parse %.1f us (GWContactImport_bench), the rest %.0f us (API call, session, row texts to SQL, the layer, process start)\n", conv, parse, tool - sql - conv - parse;
  else
    printf ", the rest %.0f us (conversion, API call, row texts to SQL, the layer; build GWContactImport_bench for the conversion alone)\n", tool - sql;
  printf "CPU per contact:         tool %.0f us, floor %.0f us (user + system of each process; %s)\n", 1e6 * tcpu / n, 1e6 * fcpu / n, be == "MariaDB" ? "the server'"'"'s own CPU is in neither" : "SQLite'"'"'s CPU is in both";
  printf "dry run:                 %.2f s, %.1f MB/s of books\n", dry, b / 1e6 / dry;
  printf "rerun, one account of %d contacts:\n", r;
  printf "  first run (empty):     %.2f s, %.0f contacts/s\n", r0, r / r0;
  printf "  same book again:       %.2f s, %.0f contacts/s (all duplicates, nothing added), %.0f%% of the first\n", ra, r / ra, 100 * r0 / ra;
  printf "  %d new contacts:    %.2f s, %.0f contacts/s (folder already full), %.0f%% of the first\n", r, rb, r / rb, 100 * r0 / rb;
}'
echo "plans of the duplicate test's queries on the full folder (candidates, locations, attributes):"
echo "$PLAN" | sed 's/^/  /'
