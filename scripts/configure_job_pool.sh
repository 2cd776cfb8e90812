#!/usr/bin/env bash
# Configures a build folder again when the memory available now gives its pool of large compile
# units (cmake/ZolvJobPools.cmake) another size than the one it was configured with.
#   bash scripts/configure_job_pool.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$1"
# Units of 32 sources count more memory each (cmake/ZolvJobPools.cmake), unless the user set the amount.
unit_memory=$(sed -n 's/^ZOLV_LARGE_UNIT_MEMORY_MB:INTERNAL=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
if [[ -n "$unit_memory" && -z "${ZOLV_MEMORY_PER_LARGE_JOB_MB:-}" ]]; then
  export ZOLV_MEMORY_PER_LARGE_JOB_MB="$unit_memory"
fi
jobs=$(bash scripts/memory_job_count.sh)
configured=$(awk '/^pool zolv_large_units$/ { getline; print $3 }' "$build_dir/CMakeFiles/rules.ninja" 2>/dev/null || true)
if [[ "$configured" != "$jobs" ]]; then
  echo "build: $jobs large units at once for the memory available (the folder had ${configured:-none})"
  cmake -S . -B "$build_dir" -DZOLV_LARGE_UNIT_JOBS="$jobs" >/dev/null
fi
