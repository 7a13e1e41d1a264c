# Sourced by the build scripts. configure_preset PRESET configures
# build/PRESET; a folder left by another configuration (another generator or
# compiler) is configured afresh instead of failing.
configure_preset() {
  local preset=$1 dir=build/$1 log
  log=$(mktemp)
  if ! cmake --preset "$preset" >"$log" 2>&1; then
    if [ -f "$dir/CMakeCache.txt" ]; then
      echo "== $dir was configured otherwise; configuring it afresh"
      rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
      if cmake --preset "$preset" >"$log" 2>&1; then
        rm -f "$log"
        return 0
      fi
    fi
    cat "$log"
    rm -f "$log"
    return 1
  fi
  grep -E '^-- (ccache|linker)' "$log" || true
  rm -f "$log"
}
