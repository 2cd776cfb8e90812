#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh
bash scripts/build.sh
build_dir="${ZOLV_BUILD_DIR:-build}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
# The tests labelled "sanitize" once more, built with AddressSanitizer (leaks included).
bash scripts/sanitize.sh address
# The threaded tests of the audio engine and the host layer once more, under ThreadSanitizer.
bash scripts/sanitize.sh thread
echo "test command took $(( $(date +%s) - started )) s"
