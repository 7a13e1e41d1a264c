#!/bin/sh
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: does nothing (and prints nothing) when everything is present;
# otherwise it names what it installs, and apt's output goes to a log file
# whose end is shown when apt fails.
# apt runs with --no-install-recommends, so a tool that another package only
# recommends (pkg-config for the libxml2 checks, the clang runtime for the
# fuzz targets) is named here itself.
set -eu
PKGS="build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev \
libgtest-dev libgmock-dev libbenchmark-dev \
zlib1g-dev libssl-dev openssl libc-ares-dev libsqlite3-dev sqlite3 libpcre2-dev libpam0g-dev \
libpugixml-dev libxml2-dev libgmime-3.0-dev libspdlog-dev \
mariadb-server libmariadb-dev firebird3.0-server-core libfbclient2 firebird-dev \
unixodbc unixodbc-dev libsqliteodbc odbc-mariadb \
lld zip unzip python3 python3-vobject python3-icalendar libvformat-dev libical-dev \
libytnef0-dev python3-slixmpp libxml2-utils libencode-imaputf7-perl \
slapd libldap-dev python3-ldap libjpeg-dev python3-pil \
python3-dkim libopendkim-dev python3-srs spamassassin python3-aiosmtpd swaks \
python3-feedparser"
MISSING=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    MISSING="$MISSING $p"
  fi
done
[ -z "$MISSING" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
LOG=${TMPDIR:-/tmp}/corvane-setup.log
COUNT=$(echo $MISSING | wc -w)
echo "== setup: installing $COUNT Debian packages (a few minutes on a new machine; log: $LOG):"
echo "$MISSING" | fold -s -w 76 | sed 's/^ */   /'
if ! { $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends $MISSING; } >"$LOG" 2>&1; then
  tail -n 20 "$LOG"
  echo "== setup: apt failed, see $LOG"
  exit 1
fi
echo "== setup: done"
