#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build_dir="${ZOLV_BUILD_DIR:-build}"
exec "$build_dir/bin/Zolv" "$@"
