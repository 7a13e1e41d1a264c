#!/bin/bash
# Runs every fuzz target of build/fuzz over its seed corpus, then on new
# inputs for a share of $1 seconds (default 200) in all, at least 5 seconds
# each, so the stage stays bounded as targets are added. A crash fails the
# script.
set -euo pipefail
cd "$(dirname "$0")/.."
BUDGET=${1:-200}
shopt -s nullglob
bins=(build/fuzz/fuzz/*_fuzz)
[ ${#bins[@]} -eq 0 ] && exit 0
EACH=$(( BUDGET / ${#bins[@]} ))
[ "$EACH" -lt 5 ] && EACH=5
for bin in "${bins[@]}"; do
  name=$(basename "$bin" _fuzz)
  seeds=fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "fuzz $name: corpus, then ${EACH}s of new inputs"
  "$bin" -runs=0 "$work" 2>&1 | tail -1
  "$bin" -max_total_time="$EACH" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=0 "$work" 2>&1 | tail -1
  rm -rf "$work"
done
