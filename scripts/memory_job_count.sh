#!/usr/bin/env bash
# Prints how many of the build's large compile units (unity batches, test families; each compiler
# holds up to about 1.25 GB) may compile at once: one per 1.5 GiB of the memory available now, at least
# one. Available is MemAvailable, lowered to what the container's memory limit leaves when one is set
# (MemAvailable does not see a cgroup limit). ZOLV_MEMORY_PER_LARGE_JOB_MB changes the 1.5 GiB;
# ZOLV_LARGE_UNIT_JOBS, when set, is the count.
set -euo pipefail
if [[ -n "${ZOLV_LARGE_UNIT_JOBS:-}" ]]; then
  echo "$ZOLV_LARGE_UNIT_JOBS"
  exit 0
fi
per_job_kb=$(( ${ZOLV_MEMORY_PER_LARGE_JOB_MB:-1536} * 1024 ))
available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
limit=""
usage=""
if [[ -r /sys/fs/cgroup/memory.max && -r /sys/fs/cgroup/memory.current ]]; then
  limit=$(cat /sys/fs/cgroup/memory.max)
  usage=$(cat /sys/fs/cgroup/memory.current)
elif [[ -r /sys/fs/cgroup/memory/memory.limit_in_bytes && -r /sys/fs/cgroup/memory/memory.usage_in_bytes ]]; then
  limit=$(cat /sys/fs/cgroup/memory/memory.limit_in_bytes)
  usage=$(cat /sys/fs/cgroup/memory/memory.usage_in_bytes)
fi
# "max" (v2) or a value near 2^63 (v1) is no limit.
if [[ "$limit" =~ ^[0-9]+$ && "$usage" =~ ^[0-9]+$ && ${#limit} -lt 19 ]]; then
  left_kb=$(( (limit - usage) / 1024 ))
  (( left_kb < available_kb )) && available_kb=$left_kb
fi
count=$(( available_kb / per_job_kb ))
(( count < 1 )) && count=1
echo "$count"
