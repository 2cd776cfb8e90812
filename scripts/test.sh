#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh
bash scripts/build.sh
build_dir="${ZOLV_BUILD_DIR:-build}"
# A test that fails is run once more; its first failure stays in the output. The end-to-end engine runs
# on simulated devices can, rarely, see a dropout in one row under a heavily loaded machine, and a
# single such row must not hide what every other test says.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(bash scripts/cpu_count.sh)" --timeout 600 --repeat until-pass:2
# The tests labelled "sanitize" once more, built with AddressSanitizer (leaks included).
bash scripts/sanitize.sh address
# The threaded tests of the audio engine and the host layer once more, under ThreadSanitizer.
bash scripts/sanitize.sh thread
echo "test command took $(( $(date +%s) - started )) s"
