#!/usr/bin/env bash
# Configures and builds everything into build/ with Ninja (and ccache when present): as many jobs as
# processors, and as many of the large compile units as the memory available allows.
set -euo pipefail
cd "$(dirname "$0")/.."

# ccache keys on paths relative to the source folder, so that clones in other folders share hits.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
# A size limit of 5 GB unless the user set one, in the environment or in ccache's configuration.
if [[ -z "${CCACHE_MAXSIZE:-}" ]] && command -v ccache >/dev/null 2>&1; then
  ccache_config=$(ccache --show-config 2>/dev/null || true)
  if grep -q '^(default) max_size ' <<<"$ccache_config"; then
    export CCACHE_MAXSIZE=5G
  fi
fi

build_dir="${ZOLV_BUILD_DIR:-build}"
# ZOLV_DEBUG_INFO_LEVEL sets the -g level of a folder configured here (1, line tables, by default).
if [[ ! -f "$build_dir/build.ninja" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZOLV_DEBUG_INFO_LEVEL="${ZOLV_DEBUG_INFO_LEVEL:-1}"
fi
# Batches and test families compile in a pool sized by the memory available now.
bash scripts/configure_job_pool.sh "$build_dir"
jobs=$(bash scripts/cpu_count.sh)
# ZOLV_BUILD_WITHOUT_BENCHMARKS=1 (the test command) builds what the default target builds but the
# benchmarks' folder, which no test runs: the default target's inputs as Ninja lists them, read once
# the build files are up to date. Only its inputs: what Ninja lists under its outputs (the package,
# install and strip steps, which need the whole default target, the benchmarks with it) is not built.
if [[ "${ZOLV_BUILD_WITHOUT_BENCHMARKS:-}" == 1 && -f "$build_dir/build.ninja" ]]; then
  ninja -C "$build_dir" build.ninja >/dev/null
  mapfile -t targets < <(ninja -C "$build_dir" -t query all | sed -n '/^  input:/,/^  outputs:/s/^    //p' | grep -vx 'bench/all')
  cmake --build "$build_dir" --parallel "$jobs" --target "${targets[@]}"
else
  cmake --build "$build_dir" --parallel "$jobs"
fi
