#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the desktop program.
# ZOLV_RUN_PREBUILT=1 starts what is already built, without installing or building.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${ZOLV_RUN_PREBUILT:-}" != 1 ]]; then
  bash scripts/setup.sh
  bash scripts/build.sh
fi
build_dir="${ZOLV_BUILD_DIR:-build}"
exec "$build_dir/bin/Zolv" "$@"
