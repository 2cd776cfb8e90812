#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh
# No test needs the benchmarks: they compile in the background beside the tests, and what is left of
# them at the end.
ZOLV_BUILD_WITHOUT_BENCHMARKS=1 bash scripts/build.sh
build_dir="${ZOLV_BUILD_DIR:-build}"

# The main tests spend most of their time waiting on the clock (audio played in real time, programs
# started and stopped) and leave about half of the processors' time unused, the AddressSanitizer tests
# a third. The sanitizer builds use that time: they compile meanwhile, in the idle scheduling class,
# so that a test's thread never waits for a compiler. What they have not finished when the tests they
# run beside end is built afterwards at normal priority.
jobs=$(bash scripts/cpu_count.sh)
sanitize_logs=$(mktemp -d)
builds=""
# Builds the named sanitizer trees one after the other in the background ("benchmarks": the
# benchmarks of the main build, which no test runs but which must keep compiling).
start_sanitize_builds() {
  setsid env ZOLV_SANITIZE_BUILD_JOBS="$jobs" ZOLV_MAIN_BUILD_DIR="$build_dir" bash -c '
    # A new session is a scheduling group of its own where the kernel groups sessions
    # (sched_autogroup): a nice value or the idle class then ranks a job only inside the session, and
    # the group as a whole takes as much as the tests. The nice value of the group ranks it below them.
    echo 19 2>/dev/null >/proc/self/autogroup || true
    idle=(nice -n 19)
    chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0 nice -n 19)
    logs=$1
    shift
    for sanitizer; do
      if [[ "$sanitizer" == benchmarks ]]; then
        "${idle[@]}" cmake --build "$ZOLV_MAIN_BUILD_DIR" --parallel "$ZOLV_SANITIZE_BUILD_JOBS" --target bench/all \
          >>"$logs/$sanitizer.log" 2>&1 || exit
      else
        "${idle[@]}" bash scripts/sanitize.sh "$sanitizer" build >>"$logs/$sanitizer.log" 2>&1 || exit
      fi
    done' sanitize-builds "$sanitize_logs" "$@" </dev/null &
  builds=$!
}
# Stops them and shows what they printed.
stop_sanitize_builds() {
  if [[ -n "$builds" ]]; then
    kill -TERM -- "-$builds" 2>/dev/null || true
    wait "$builds" 2>/dev/null || true
    # The shell ends at once, its ninja and compilers a little later; a second ninja in the same
    # build folder must not start before they are gone.
    local waited=0
    while kill -0 -- "-$builds" 2>/dev/null; do
      (( waited++ == 100 )) && kill -KILL -- "-$builds" 2>/dev/null
      sleep 0.1
    done
    builds=""
  fi
  for sanitizer in address thread benchmarks; do
    if [[ -s "$sanitize_logs/$sanitizer.log" ]]; then
      if [[ "$sanitizer" == benchmarks ]]; then
        echo "test: the benchmarks' build in the background:"
      else
        echo "test: the $sanitizer sanitizer build in the background:"
      fi
      cat "$sanitize_logs/$sanitizer.log"
      : >"$sanitize_logs/$sanitizer.log"
    fi
  done
}
# The tests that passed only on their second run (realtime tests, scripts/run_ctest.sh), of the main
# run and the sanitizer runs, named in the last line whether the command passes or fails.
ZOLV_RETRY_RECORD=$(mktemp)
export ZOLV_RETRY_RECORD
trap 'stop_sanitize_builds >/dev/null; bash scripts/retry_summary.sh "$ZOLV_RETRY_RECORD"
      rm -rf "$sanitize_logs" "$ZOLV_RETRY_RECORD"' EXIT

start_sanitize_builds address thread benchmarks
# Every test runs once; only a test labelled "realtime" (audio played against the wall clock) that fails
# runs once more after the others, and its first failure stays in the output.
# Most tests wait on the clock more than they compute, so they run with half as many jobs again as
# there are processors (at most four more); the realtime ones judge that clock and run afterwards, one
# job a processor. Twice as many starved the desktop's tests on two processors: an engine command's
# five-second deadline passed while both programs waited for a processor. Three realtime jobs on two
# processors, with a sanitizer build in the idle class beside them, cut their phase by an eighth to a
# quarter but let an engine's monitor miss blocks that no stall of the host explained.
extra_jobs=$(( jobs / 2 ))
if (( extra_jobs < 1 )); then extra_jobs=1; fi
if (( extra_jobs > 4 )); then extra_jobs=4; fi
wide_jobs=$(( jobs + extra_jobs ))
status=0
bash scripts/run_ctest.sh "$build_dir" --parallel "$wide_jobs" --timeout 600 --label-exclude '^realtime$' ||
  status=$?
bash scripts/run_ctest.sh "$build_dir" --parallel "$jobs" --timeout 600 --label-regex '^realtime$' ||
  status=$?
(( status == 0 )) || exit "$status"
stop_sanitize_builds
# The tests labelled "sanitize" once more, built with AddressSanitizer (leaks included), while the
# ThreadSanitizer build goes on beside them.
bash scripts/sanitize.sh address build
start_sanitize_builds thread benchmarks
bash scripts/sanitize.sh address others
stop_sanitize_builds
# The threaded tests of the audio engine and the host layer once more, under ThreadSanitizer, and
# what is left of the benchmarks' build beside them and after them. The AddressSanitizer's realtime
# tests run beside the ThreadSanitizer's others: those engines wait on the clock and use less than a
# third of a processor, so alone they left the processors to the benchmarks' build, which has
# the rest of the run to fill instead. The others run below them (nice 10), so that an engine judged
# on the clock still gets a processor at once; what the realtime tests print follows the others'.
bash scripts/sanitize.sh thread build
start_sanitize_builds benchmarks
address_realtime_log=$(mktemp)
bash scripts/sanitize.sh address realtime >"$address_realtime_log" 2>&1 &
address_realtime=$!
thread_status=0
nice -n 10 bash scripts/sanitize.sh thread others || thread_status=$?
address_status=0
wait "$address_realtime" || address_status=$?
echo "test: the address sanitizer's realtime tests, beside the thread sanitizer's others:"
cat "$address_realtime_log"
rm -f "$address_realtime_log"
(( address_status == 0 )) || exit "$address_status"
(( thread_status == 0 )) || exit "$thread_status"
bash scripts/sanitize.sh thread realtime
stop_sanitize_builds
cmake --build "$build_dir" --parallel "$jobs" --target bench/all
echo "test command took $(( $(date +%s) - started )) s"
