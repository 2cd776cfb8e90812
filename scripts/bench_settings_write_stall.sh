#!/usr/bin/env bash
# The engine program's control thread while it stores routing writes, on a quiet disk and beside a
# busy one (256 MiB written and synced by dd, over and over, in the folder of the engine's settings),
# the two in turn in each repetition (bench/bindings/settings_write_stall_probe.cpp), with the load
# average beside every run.
#
#   scripts/bench_settings_write_stall.sh [--duration SECONDS] [--repeats N] [--cores LIST] [--build DIR]
#                                         [--change audioMode|scene|workspaceImport]
#
# --duration: each run's length (default 20 s); --repeats: runs of each kind (default 7); --cores:
# taskset list for the probe, the engine it starts and the disk writer (default 1-2); --change: the
# changes the probe makes (default audioMode; scene: switches between two scenes; workspaceImport:
# imports of the engine's own workspace, committed offline).
set -euo pipefail

duration=20
repeats=7
cores=1-2
change=audioMode
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
while [ $# -gt 0 ]; do
    case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --repeats) repeats="$2"; shift 2 ;;
    --cores) cores="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --change) change="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
probe="$build/bench/settings_write_stall_probe"
[ -x "$probe" ] || { echo "build $probe first (cmake --build $build --target settings_write_stall_probe)" >&2; exit 1; }

# The probe's isolated roots are made under TMPDIR; the writer writes beside them.
scratch="$(mktemp -d)"
writer_group=""
stop_writer() {
    if [ -n "$writer_group" ]; then
        kill -- "-$writer_group" 2>/dev/null || true
        wait "$writer_group" 2>/dev/null || true
        writer_group=""
    fi
    rm -f "$scratch/busy"
}
trap 'stop_writer; rm -rf "$scratch"' EXIT

for ((run = 1; run <= repeats; ++run)); do
    for kind in quiet busy; do
        if [ "$kind" = busy ]; then
            setsid taskset -c "$cores" bash -c \
                "while :; do dd if=/dev/zero of='$scratch/busy' bs=1M count=256 conv=fdatasync 2>/dev/null; done" &
            writer_group=$!
            sleep 1
        fi
        printf 'run %d %-5s load %s | ' "$run" "$kind" "$(cut -d' ' -f1 /proc/loadavg)"
        taskset -c "$cores" "$probe" "$duration" "$change"
        stop_writer
    done
done
