#!/bin/bash
# Starts or stops the database servers the tests and benchmarks run against.
#   db-servers.sh start STATE   starts a private MariaDB server and writes
#                               STATE (shell assignments: DB_MARIADB_SOCKET,
#                               DB_ODBCINI, DB_RUN_DIR)
#   db-servers.sh stop STATE    stops it and removes its folder and STATE
#   db-servers.sh stop-under DIR
#                               stops every server started with its folder
#                               right under DIR whose stop never ran (an
#                               interrupted ctest skips its stop fixture)
#   db-servers.sh database STATE NAME
#                               makes database NAME on that server and prints
#                               the groupware connection string that reaches
#                               it (the MySQL driver, user corvane, socket)
# MariaDB gets a fresh data folder under a short temporary path (TMPDIR,
# else /tmp) and listens on a Unix socket there only (no TCP port). Its ODBC
# data source is written to an odbc.ini in the same folder. Firebird and
# SQLite run inside the test process and need no server. Fails loudly when
# the server cannot start.
set -euo pipefail

cmd=${1:-}
state=${2:-}
[ -n "$cmd" ] && [ -n "$state" ] || { echo "usage: $0 start|stop STATE, stop-under DIR, or database STATE NAME" >&2; exit 2; }
# The password of the server's user corvane.
DB_PASSWORD=Cv-pass.1

# stop_server_pid PID RUN: asks the server of folder RUN to stop, then
# forces it; nothing when PID is no longer that server (a STATE left by an
# interrupted run names a process that ended, and its number may be reused).
stop_server_pid() {
  local args
  args=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 0
  [[ $args == *" --datadir=$2/data "* ]] || return 0
  kill "$1" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null || true
}

stop_server() {
  [ -f "$state" ] || return 0
  # shellcheck disable=SC1090
  . "$state"
  [ -n "${DB_MARIADB_PID:-}" ] && [ -n "${DB_RUN_DIR:-}" ] && stop_server_pid "$DB_MARIADB_PID" "$DB_RUN_DIR"
  [ -n "${DB_RUN_DIR:-}" ] && rm -rf "$DB_RUN_DIR"
  rm -f "$state"
}

case "$cmd" in
stop)
  stop_server
  ;;
stop-under)
  # By the pid file the server keeps in its folder.
  for pidfile in "$state"/cvdb.*/m.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile" 2>/dev/null) || continue
    case $pid in '' | *[!0-9]*) continue ;; esac
    stop_server_pid "$pid" "${pidfile%/m.pid}"
  done
  ;;
database)
  name=${3:-}
  [ -n "$name" ] || { echo "usage: $0 database STATE NAME" >&2; exit 2; }
  # shellcheck disable=SC1090
  . "$state"
  PATH="$PATH:/usr/sbin"
  mariadb --no-defaults --socket="$DB_MARIADB_SOCKET" -uroot -e "CREATE DATABASE $name"
  echo "$name;corvane;$DB_PASSWORD;$DB_MARIADB_SOCKET;3;2"
  ;;
start)
  stop_server
  for tool in mariadb-install-db mariadbd mariadb; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
      echo "db-servers: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
  done
  PATH="$PATH:/usr/sbin"
  # Under TMPDIR (the test scripts point it at a memory file system, where
  # the server's syncs cost nothing), unless the socket's path would not
  # fit a socket address there, or the path is relative (the tests run from
  # other folders) or holds characters the STATE file cannot carry as is.
  base=${TMPDIR:-/tmp}
  case $base in
    /*) [[ $base =~ ^[A-Za-z0-9/._+-]+$ ]] || base=/tmp ;;
    *) base=/tmp ;;
  esac
  [ -d "$base" ] && [ -w "$base" ] && [ ${#base} -le 80 ] || base=/tmp
  run=$(mktemp -d "$base/cvdb.XXXXXX")
  user=$(id -un)
  sock="$run/m.sock"
  log="$run/mariadb.err"
  # --force: a machine whose host name (or even localhost) does not resolve
  # still gets its data folder; the server is reached by its socket only.
  if ! mariadb-install-db --no-defaults --user="$user" --datadir="$run/data" \
      --auth-root-authentication-method=normal --skip-test-db --force >"$run/install.log" 2>&1; then
    cat "$run/install.log" >&2
    rm -rf "$run"
    echo "db-servers: mariadb-install-db failed" >&2
    exit 1
  fi
  mariadbd --no-defaults --user="$user" --datadir="$run/data" --socket="$sock" \
    --skip-networking --pid-file="$run/m.pid" --log-error="$log" \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=8M \
    --innodb-lock-wait-timeout=20 --max-connections=500 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_bin </dev/null >"$run/mariadbd.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 1800); do  # up to three minutes on a loaded machine
    if mariadb --no-defaults --socket="$sock" -uroot -e "SELECT 1" >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$log" >&2 || true
      rm -rf "$run"
      echo "db-servers: mariadbd did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! mariadb --no-defaults --socket="$sock" -uroot -e "
      CREATE USER 'corvane'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
      GRANT ALL ON *.* TO 'corvane'@'localhost';" 2>"$run/grant.log"; then
    cat "$run/grant.log" >&2
    kill "$pid" 2>/dev/null || true
    rm -rf "$run"
    echo "db-servers: mariadbd did not answer" >&2
    exit 1
  fi
  cat >"$run/odbc.ini" <<INI
[corvane_mariadb]
Driver=MariaDB Unicode
SOCKET=$sock
INI
  {
    echo "DB_RUN_DIR=$run"
    echo "DB_MARIADB_PID=$pid"
    echo "DB_MARIADB_SOCKET=$sock"
    echo "DB_ODBCINI=$run/odbc.ini"
  } >"$state"
  ;;
*)
  echo "usage: $0 start|stop STATE, or database STATE NAME" >&2
  exit 2
  ;;
esac
