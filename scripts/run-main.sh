#!/bin/bash
# Sets up, builds the release configuration and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/src/migration/quillbeck ]; then
  build/release/src/migration/quillbeck || true
else
  echo "quillbeck is not built yet"
fi
