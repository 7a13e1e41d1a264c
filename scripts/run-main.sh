#!/bin/bash
# Sets up, builds the release configuration and runs the main job: a sample
# server (two domains, a handful of accounts, the groupware database) and
# sample address books are created, durav.conf is written beside the tool,
# `quillbeck "*"` imports every book, and the contacts of each account are
# counted. Exits with the tool's exit code.
#   scripts/run-main.sh [--mariadb]
# The groupware database is the embedded SQLite one under the sample's
# configuration folder; with --mariadb a private MariaDB server is started
# (scripts/db-servers.sh, socket only), the groupware gets a database there
# through settings.cfg's connection string, and the server is stopped when
# the script ends. CORVANE_BUILD names another release build folder than
# build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
MARIADB=0
case "${1:-}" in
"") ;;
--mariadb) MARIADB=1 ;;
*) echo "usage: $0 [--mariadb]" >&2; exit 2 ;;
esac
scripts/setup.sh

BUILD=${CORVANE_BUILD:-build/release}
mkdir -p build
LOG=build/run-main-build.log
[ "$BUILD" = build/release ] || LOG=$BUILD-build.log
JOBS=${JOBS:-$(nproc)}
echo "== building the release configuration in $BUILD, $JOBS jobs at a time (log: $LOG)"
if [ "$BUILD" = build/release ]; then
  configure() { cmake --preset release; }
else
  # The release preset's settings in another folder.
  configure() {
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON
  }
fi
# The whole output goes to the log; ninja's "[n/m]" steps are shown at each
# tenth of the way, so that a first build of several minutes shows progress.
show_progress() {
  local line last=-1 step
  : >"$LOG"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$LOG"
    if [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\] ]]; then
      step=$((BASH_REMATCH[1] * 10 / BASH_REMATCH[2]))
      if [ "$step" != "$last" ]; then
        echo "   built ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}"
        last=$step
      fi
    fi
  done
}
if ! { configure && cmake --build "$BUILD" -j "$JOBS"; } 2>&1 | show_progress; then
  tail -n 30 "$LOG"
  echo "== build failed, see $LOG"
  exit 1
fi

BIN=$BUILD/src/migration
SEED=$BUILD/tools/corvane_seed
WORK=$(pwd)/$BUILD/sample
STATE="$WORK.db.state"
# A server left by an earlier run that did not end cleanly goes first.
[ -f "$STATE" ] && scripts/db-servers.sh stop "$STATE"
rm -rf "$WORK"
mkdir -p "$WORK/config" "$WORK/books"
CS=
if [ "$MARIADB" = 1 ]; then
  trap 'scripts/db-servers.sh stop "$STATE"' EXIT
  scripts/db-servers.sh start "$STATE"
  CS=$(scripts/db-servers.sh database "$STATE" groupware)
  echo "== private MariaDB server: $(echo "$CS" | cut -d';' -f4), database groupware"
fi
"$SEED" sample "$WORK/config" "$WORK/books" $CS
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
"$SEED" count "$WORK/config"
echo "== books after the run (.vab.done: imported; a group account's book is not read)"
find "$WORK/books" -type f -name '*.vab*' | sed "s|$WORK/books/|   |" | sort
exit $rc
