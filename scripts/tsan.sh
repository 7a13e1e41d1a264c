#!/bin/bash
# Builds the thread tests, the named-lock and pool tests, the groupware
# session thread tests, the accounts' shared-table thread tests and the
# mail's connection-counter thread tests alone
# under ThreadSanitizer (build/tsan) and runs them; any race report fails
# the run. `scripts/tsan.sh build` builds them and runs nothing.
# JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
. scripts/configure.sh
configure_preset tsan
cmake --build build/tsan --target test_threads test_runtime_threads test_groupware_threads test_accounts_threads \
  test_mail_threads -j "$JOBS"
[ "${1:-}" = build ] && exit 0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build/tsan -j "$JOBS" --output-on-failure --no-tests=error
