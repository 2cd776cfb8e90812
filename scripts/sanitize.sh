#!/usr/bin/env bash
# Builds the tests labelled for a sanitizer in their own build folder and runs them.
#   bash scripts/sanitize.sh address|thread
# Only those tests and the libraries they link are compiled (target zolv_sanitize_tests); a test
# runs under a sanitizer when labelled "sanitize" or "sanitize-<sanitizer>".
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizer="${1:-address}"
case "$sanitizer" in
  address|thread) ;;
  *) echo "sanitize: unknown sanitizer '$sanitizer' (address or thread)" >&2; exit 2 ;;
esac

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

build_dir="${ZOLV_SANITIZE_BUILD_DIR:-build-$sanitizer}"
# -O1 with line tables: what the sanitizers recommend, and quicker to compile than the main build.
if [[ ! -f "$build_dir/build.ninja" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
        -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DZOLV_SANITIZE="$sanitizer" -DZOLV_BUILD_BENCHMARKS=OFF
fi
cmake --build "$build_dir" --parallel "$(nproc)" --target zolv_sanitize_tests
ctest --test-dir "$build_dir" --label-regex "^sanitize(-$sanitizer)?\$" --output-on-failure --parallel "$(nproc)" \
      --timeout 600
