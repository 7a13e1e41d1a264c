#!/bin/bash
# Runs every fuzz target of build/fuzz over its seed corpus, then for
# $1 seconds (default 20) of new inputs. A crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
shopt -s nullglob
for bin in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  seeds=fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "fuzz $name: corpus"
  "$bin" -runs=0 "$work" 2>&1 | tail -1
  echo "fuzz $name: ${SECONDS_EACH}s of new inputs"
  "$bin" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=0 "$work" 2>&1 | tail -1
  rm -rf "$work"
done
