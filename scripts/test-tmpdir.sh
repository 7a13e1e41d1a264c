# Sourced by the test scripts. use_memory_tmpdir points TMPDIR at a fresh
# folder on the machine's memory file system (/dev/shm) when there is one
# with room to spare, and says so; otherwise TMPDIR stays as it is, and it
# says why when /dev/shm is there but not used. The
# tests' own folders and the test database server's data folder
# (scripts/db-servers.sh) then live there, so that the many syncs of the
# database tests cost no disk writes: the tests that check what survives
# kill processes, they do not cut the power, so they check the same. The
# tests that need a second file system or a mount of their own make it as
# before. CORVANE_TEST_TMPFS=0 keeps TMPDIR; a nested call (test.sh runs
# test-shuffled.sh) keeps the choice of the outer one.
# remove_memory_tmpdir removes the folder again, in the script that made it.
MEMORY_TMPDIR=${MEMORY_TMPDIR:-}
MEMORY_TMPDIR_OWN=0
use_memory_tmpdir() {
  [ -n "$MEMORY_TMPDIR" ] && [ -d "$MEMORY_TMPDIR" ] && return 0
  MEMORY_TMPDIR=
  [ "${CORVANE_TEST_TMPFS:-1}" = 0 ] && return 0
  local base=/dev/shm free_kb why=
  if [ ! -d "$base" ]; then
    return 0
  elif [ ! -w "$base" ]; then
    why="is not writable"
  elif [ "$(stat -f -c %T "$base" 2>/dev/null)" != tmpfs ]; then
    why="is no tmpfs"
  else
    # Room for the database server (a few hundred MB) and the tests' files
    # with a margin: a small /dev/shm, as containers have by default, is left
    # alone. A df that fails is no reason to stop the tests.
    free_kb=$(df -Pk "$base" 2>/dev/null | awk 'NR == 2 { print $4 }') || free_kb=
    case $free_kb in
      '' | *[!0-9]*) why="has a size df cannot tell" ;;
      *) [ "$free_kb" -ge $((4 * 1024 * 1024)) ] || why="has $((free_kb / 1024)) MB free, under 4 GiB" ;;
    esac
  fi
  if [ -z "$why" ]; then
    MEMORY_TMPDIR=$(mktemp -d "$base/corvane-tests.XXXXXX") || { MEMORY_TMPDIR=; why="refused a folder"; }
  fi
  if [ -n "$why" ]; then
    echo "== $base $why: test files and the test database server stay in ${TMPDIR:-/tmp}"
    # Said once: a nested call keeps this choice.
    export CORVANE_TEST_TMPFS=0
    return 0
  fi
  MEMORY_TMPDIR_OWN=1
  export MEMORY_TMPDIR
  export TMPDIR=$MEMORY_TMPDIR
  echo "== test files and the test database server in $TMPDIR (memory file system; CORVANE_TEST_TMPFS=0 keeps them on disk)"
}
MEMORY_TMPDIR_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
remove_memory_tmpdir() {
  [ "$MEMORY_TMPDIR_OWN" = 1 ] && [ -d "$MEMORY_TMPDIR" ] || return 0
  # After an interrupt a database server may still run there (ctest's stop
  # fixture never ran): it would keep its memory and write on.
  "$MEMORY_TMPDIR_SCRIPTS/db-servers.sh" stop-under "$MEMORY_TMPDIR" >/dev/null 2>&1 || true
  # Test processes ending after an interrupt may still add a file or two.
  local _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$MEMORY_TMPDIR" 2>/dev/null || true
    [ -e "$MEMORY_TMPDIR" ] || return 0
    sleep 0.5
  done
  echo "== $MEMORY_TMPDIR could not be removed" >&2
  return 0
}
