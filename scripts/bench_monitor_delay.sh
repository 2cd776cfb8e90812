#!/usr/bin/env bash
# Microphone-to-headphones delay on a private PulseAudio server: the engine with the default
# session, in the probe's process and as the ZolvEngine program a user runs (started over its
# control socket the desktop's way), against the server's own module-loopback (latency_msec 10 and
# 20), one after the other in each repetition and measured the same way
# (bench/engine/monitor_delay_probe.cpp): the delay's median and range over the half seconds of a
# run, dropouts found in the recorded speakers' signal, the engine's worst timer wake, and each
# process's share of a core (the engine's threads by name, the server's whole process), with the
# load average beside every run.
#
#   scripts/bench_monitor_delay.sh [--duration SECONDS] [--repeats N] [--cores LIST] [--build DIR] [--keep DIR]
#       [--server pulseaudio|pipewire]
#
# --duration: each run's measured length (default 300 s); --repeats: runs of each kind (default 1;
# the summary gives the median of the runs' medians and their spread); --cores: taskset list for
# the probe and the server it starts (default 10-11); --keep: a folder where each run's whole output
# (its dropouts, counters and queue levels by 30 s) is kept as <repeat>-<kind>.txt. --server pipewire:
# the same layout on a private PipeWire world (pipewire, WirePlumber, pipewire-pulse) instead, as the
# tests' PipeWire runs start it (tests/fixtures/pipewire_test_server.h).
set -euo pipefail

duration=300
repeats=1
cores=10-11
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
kinds=engine,program,loopback-10,loopback-20
keep=
server=pulseaudio
while [ $# -gt 0 ]; do
    case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --repeats) repeats="$2"; shift 2 ;;
    --cores) cores="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --kinds) kinds="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
probe="$build/bench/monitor_delay_probe"
[ -x "$probe" ] || { echo "build $probe first (cmake --build $build --target monitor_delay_probe)" >&2; exit 1; }
host_probe="$build/bench/host_wake_probe"
[ -x "$host_probe" ] || { echo "build $host_probe first (cmake --build $build --target host_wake_probe)" >&2; exit 1; }
for kind in ${kinds//,/ }; do
    case "$kind" in
    engine | program | loopback-10 | loopback-20) ;;
    *) echo "unknown kind $kind (engine, program, loopback-10, loopback-20)" >&2; exit 2 ;;
    esac
done
case "$server" in
pulseaudio) command -v pulseaudio > /dev/null || { echo "pulseaudio is not installed (scripts/setup.sh)" >&2; exit 1; } ;;
pipewire)
    for program in pipewire wireplumber pipewire-pulse dbus-daemon; do
        command -v "$program" > /dev/null || { echo "$program is not installed (scripts/setup.sh)" >&2; exit 1; }
    done
    export ZOLV_TEST_SOUND_SERVER=pipewire ;;
*) echo "unknown server $server (pulseaudio, pipewire)" >&2; exit 2 ;;
esac

[ -z "$keep" ] || mkdir -p "$keep"

ticks_per_second=$(getconf CLK_TCK)

# "<name>\t<ticks>" for every thread of a process, the user and system ticks of threads of one
# name summed (fields 14 and 15 of each thread's stat, counted after the name in parentheses).
thread_ticks() {
    local pid="$1" stat
    for stat in /proc/"$pid"/task/*/stat; do
        cat "$stat" 2> /dev/null || true
    done | awk '{
        left = index($0, "("); right = 0
        for (i = length($0); i > 0; --i) if (substr($0, i, 1) == ")") { right = i; break }
        name = substr($0, left + 1, right - left - 1)
        split(substr($0, right + 2), f, " ")
        ticks[name] += f[12] + f[13]
    }
    END { for (n in ticks) printf "%s\t%d\n", n, ticks[n] }'
}

# Each thread name's share of one core over `seconds`: "name=percent" words, busiest first. The
# engine_thread_cpu.sh of the scripts folder (pid, seconds) does the same where it exists and is
# used instead.
thread_shares() {
    local pid="$1" seconds="$2"
    if [ -x "$root/scripts/engine_thread_cpu.sh" ]; then
        "$root/scripts/engine_thread_cpu.sh" "$pid" "$seconds" | tr '\n' ' '
        return
    fi
    local before after
    before="$(thread_ticks "$pid")"
    sleep "$seconds"
    after="$(thread_ticks "$pid")"
    awk -F'\t' -v hz="$ticks_per_second" -v s="$seconds" '
        NR == FNR { start[$1] = $2; next }
        { share = ($2 - start[$1]) * 100.0 / (hz * s); if (share >= 0.05) printf "%.1f\t%s\n", share, $1 }' \
        <(echo "$before") <(echo "$after") | sort -rn | awk -F'\t' '{ printf "%s=%s%% ", $2, $1 }'
}

# A whole process's share of one core over `seconds`.
process_share() {
    local pid="$1" seconds="$2" before after
    before=$(sed -E 's/^.*\) //' /proc/"$pid"/stat | awk '{ print $12 + $13 }')
    sleep "$seconds"
    after=$(sed -E 's/^.*\) //' /proc/"$pid"/stat | awk '{ print $12 + $13 }')
    awk -v a="$before" -v b="$after" -v hz="$ticks_per_second" -v s="$seconds" \
        'BEGIN { printf "%.1f%%", (b - a) * 100.0 / (hz * s) }'
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
results="$work/results"
: > "$results"

# One run of the probe: its figures with the load average as the measurement began and the shares
# of a core over it, printed and kept in $results under `kind`.
run() {
    local kind="$1"; shift
    local output="$work/output" errors="$work/errors"
    : > "$output"
    taskset -c "$cores" "$probe" "$@" > "$output" 2> "$errors" &
    local probe_pid=$!
    while ! grep -q '^measuring ' "$output"; do
        if ! kill -0 "$probe_pid" 2> /dev/null; then
            echo "$kind: the probe ended early: $(tail -3 "$errors")" >&2
            return 1
        fi
        sleep 0.2
    done
    local pid server load
    read -r _ pid server < <(grep '^measuring ' "$output")
    load="$(cut -d' ' -f1-3 /proc/loadavg)"
    # Both readers over the same seconds, a little short of the run so that they end inside it.
    local window=$((duration > 2 ? duration - 1 : 1))
    process_share "$server" "$window" > "$work/server_share" &
    local server_reader=$!
    taskset -c "$cores" "$host_probe" "$window" > "$work/host_wake" 2>&1 &
    local host_reader=$!
    local shares
    shares="$(thread_shares "$pid" "$window")"
    wait "$server_reader" || true
    wait "$host_reader" || true
    if ! wait "$probe_pid"; then
        echo "$kind: the probe failed: $(tail -3 "$errors")" >&2
        return 1
    fi
    local line
    line="$(grep '^mode=' "$output")"
    local host
    host="$(cat "$work/host_wake")"
    echo "load ${load} | ${line} | ${host} | server ${server:-?} $(cat "$work/server_share") of a core | probe threads: ${shares}"
    # The worst core's worst wake (the probe prints that core first).
    local host_worst
    host_worst="$(echo "$host" | sed -nE 's/^host_wake: cpu[0-9]+[^ ]* worst_us=([0-9]+).*/\1/p')"
    echo "$kind $line host_worst_wake_us=${host_worst:-}" >> "$results"
    if [ -n "$keep" ]; then
        { echo "load ${load}"; cat "$output"; echo "$host"; } > "$keep/${repeat}-${kind}.txt"
    fi
}

echo "monitor delay: ${repeats} run(s) of ${duration} s each kind, cores ${cores}, $(nproc) cores online"
for ((repeat = 1; repeat <= repeats; ++repeat)); do
    for kind in ${kinds//,/ }; do
        case "$kind" in
        engine | program) run "$kind" "$kind" "$duration" || true ;;
        loopback-*) run "$kind" loopback "$duration" "${kind#loopback-}" || true ;;
        esac
    done
done

# Over the runs of each kind: the median of the runs' median delays with the smallest and largest
# of them, the range the half seconds spanned, and the dropouts summed.
echo "summary (load now $(cut -d' ' -f1-3 /proc/loadavg)):"
for kind in ${kinds//,/ }; do
    grep "^$kind " "$results" | awk -v kind="$kind" '
        {
            for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
            medians[++n] = v["delay_median_ms"] + 0
            if (n == 1 || v["delay_min_ms"] + 0 < low) low = v["delay_min_ms"] + 0
            if (n == 1 || v["delay_max_ms"] + 0 > high) high = v["delay_max_ms"] + 0
            dropouts += v["dropouts"]; matched += v["matched"]; windows += v["windows"]
            if (v["worst_wake_us"] != "" && v["worst_wake_us"] + 0 > worst) worst = v["worst_wake_us"] + 0
            if (v["host_worst_wake_us"] != "" && v["host_worst_wake_us"] + 0 > host) host = v["host_worst_wake_us"] + 0
        }
        END {
            if (n == 0) { printf "  %s: no run\n", kind; exit }
            for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (medians[j] < medians[i]) { t = medians[i]; medians[i] = medians[j]; medians[j] = t }
            printf "  %s: %d run(s), delay median %.1f ms (run medians %.1f..%.1f; half seconds %.1f..%.1f), " \
                   "dropouts %d, matched half seconds %d of %d", kind, n, medians[int((n + 1) / 2)], medians[1], \
                   medians[n], low, high, dropouts, matched, windows
            if (kind == "engine" || kind == "program") printf ", worst wake %d us", worst
            printf ", worst wake of a bare real-time thread %d us\n", host
        }'
done
