#!/usr/bin/env bash
# Prints each thread's share of one core over a stretch of time, from the CPU time the kernel counts
# for it (/proc/<pid>/task/*/stat, user plus system), with the load average beside the figures.
#   bash scripts/engine_thread_cpu.sh <pid> [seconds=20]
# One line per thread: "<share %> <tid> <name> <wakes>/s", the process's main thread marked
# "(main)" after its name, the wakes being the times a second the thread slept and was woken (its
# voluntary context switches); then "total <share %>" and "load <1 5 15 min>". A thread that starts or ends inside the stretch counts
# with the time it had at the end (or not at all).
set -euo pipefail

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: bash scripts/engine_thread_cpu.sh <pid> [seconds]" >&2
  exit 2
fi
pid="$1"
seconds="${2:-20}"
if ! [[ "$seconds" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "engine_thread_cpu: seconds must be a positive number" >&2
  exit 2
fi
if [[ ! -d "/proc/$pid/task" ]]; then
  echo "engine_thread_cpu: no process $pid" >&2
  exit 1
fi
ticks_per_second=$(getconf CLK_TCK)

# "<tid> <user+system ticks> <name> <voluntary context switches>" for every thread of the process.
sample() {
  local stat line name rest fields switches
  for stat in /proc/"$pid"/task/*/stat; do
    line=$(<"$stat") 2>/dev/null || continue
    switches=$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "${stat%/stat}/status" 2>/dev/null) || continue
    # The name sits in parentheses and may itself hold spaces or parentheses.
    name=${line#*(}
    name=${name%)*}
    rest=${line##*) }
    read -r -a fields <<<"$rest"
    # After the name: state is field 3, utime 14, stime 15.
    echo "${line%% *} $((fields[11] + fields[12])) ${name// /_} ${switches:-0}"
  done
}

before=$(sample)
start_ns=$(date +%s%N)
sleep "$seconds"
after=$(sample)
end_ns=$(date +%s%N)
load=$(cut -d' ' -f1-3 /proc/loadavg)

threads=$(awk -v pid="$pid" -v hz="$ticks_per_second" -v elapsed_ns="$((end_ns - start_ns))" '
  NR == FNR { start[$1] = $2; woken[$1] = $4; next }
  {
    seconds = elapsed_ns / 1e9
    share = 100.0 * ($2 - ($1 in start ? start[$1] : 0)) / hz / seconds
    wakes = ($4 - ($1 in woken ? woken[$1] : 0)) / seconds
    printf "%6.2f %%  %-8s %s%s  %.0f/s\n", share, $1, $3, ($1 == pid ? " (main)" : ""), wakes
  }
' <(echo "$before") <(echo "$after") | sort -g -r -s)
echo "$threads"
awk '{ total += $1 } END { printf "total %.2f %%\n", total }' <<<"$threads"
echo "load $load"
