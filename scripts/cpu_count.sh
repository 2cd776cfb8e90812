#!/usr/bin/env bash
# Prints how many jobs to run at once: the processors this shell may use (nproc), lowered to the
# container's CPU quota when one is set (nproc does not see a cgroup quota, and a build or test run
# sized by it would oversubscribe the machine's share).
set -euo pipefail
count=$(nproc)
quota=""
period=""
if [[ -r /sys/fs/cgroup/cpu.max ]]; then
  read -r quota period < /sys/fs/cgroup/cpu.max
elif [[ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us && -r /sys/fs/cgroup/cpu/cpu.cfs_period_us ]]; then
  quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)
  period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
fi
if [[ "$quota" =~ ^[0-9]+$ && "$period" =~ ^[0-9]+$ && "$period" -gt 0 ]]; then
  allowed=$(( (quota + period - 1) / period ))
  if (( allowed >= 1 && allowed < count )); then
    count=$allowed
  fi
fi
echo "$count"
