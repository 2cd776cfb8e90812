#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh
# No test needs the benchmarks: they compile in the background beside the tests, and what is left of
# them at the end. A folder configured here gets no debug information (ZOLV_DEBUG_INFO_LEVEL=0 unless
# set): no test reads it, and the build takes about 6 % less time; a crash's backtrace names the
# functions without their lines. The sanitizer builds keep their line tables for their reports.
ZOLV_DEBUG_INFO_LEVEL="${ZOLV_DEBUG_INFO_LEVEL:-0}" ZOLV_BUILD_WITHOUT_BENCHMARKS=1 bash scripts/build.sh
build_dir="${ZOLV_BUILD_DIR:-build}"

# The main tests spend most of their time waiting on the clock (audio played in real time, programs
# started and stopped) and leave about half of the processors' time unused, their realtime set more.
# The sanitizer runs use that time: their builds compile meanwhile, in the idle scheduling class, so
# that a test's thread never waits for a compiler. Their tests not labelled realtime judge nothing on
# the clock and run beside realtime tests, below them (nice 10), the ThreadSanitizer's and then the
# AddressSanitizer's, from the main realtime tests on through the sanitizers' realtime ones, which
# run last.
jobs=$(bash scripts/cpu_count.sh)
sanitize_logs=$(mktemp -d)
builds=""
others_session=""
# Builds the named sanitizer trees one after the other in the background ("benchmarks": the
# benchmarks of the main build, which no test runs but which must keep compiling); "<name>.built"
# in the logs' folder marks a finished one, "builds.ended" the end of them all, however they ended.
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
    trap "touch \"\$logs/builds.ended\"" EXIT
    for sanitizer; do
      if [[ "$sanitizer" == benchmarks ]]; then
        "${idle[@]}" cmake --build "$ZOLV_MAIN_BUILD_DIR" --parallel "$ZOLV_SANITIZE_BUILD_JOBS" --target bench/all \
          >>"$logs/$sanitizer.log" 2>&1 || exit
      else
        "${idle[@]}" bash scripts/sanitize.sh "$sanitizer" build >>"$logs/$sanitizer.log" 2>&1 || exit
      fi
      touch "$logs/$sanitizer.built"
    done' sanitize-builds "$sanitize_logs" "$@" </dev/null &
  builds=$!
}
# Waits until the builds above have built a sanitizer's tests or ended without them.
wait_for_sanitize_build() {
  until [[ -e "$sanitize_logs/$1.built" || -e "$sanitize_logs/builds.ended" ]]; do sleep 1; done
}
# Runs the named sanitizers' tests not labelled realtime in the background, one sanitizer after the
# other, each once the builds above have built its tests (or ended without them: its own build then
# shows why; for the AddressSanitizer only once this script has made that build again itself,
# "address.checked", so that no two builds run in its folder). They run in a session whose scheduling
# group ranks below the tests' (nice 10; the group, as above), writing "<sanitizer>.others.status" last.
# They wait on processes and the clock as the main tests do, and run as many at a time: the last of
# them run alone at the end, where one a processor left a quarter of the processors' time unused.
start_sanitize_others() {
  setsid env ZOLV_SANITIZE_TEST_JOBS="$wide_jobs" bash -c '
    echo 10 2>/dev/null >/proc/self/autogroup || true
    # A nice value does not reach real-time threads: their engines and sound servers would run
    # theirs above every normal thread of the realtime tests beside them (a sound server'"'"'s main
    # thread among them). They run at normal priority instead, which they say and go on with.
    ulimit -r 0
    below=(nice -n 10)
    if setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice true 2>/dev/null; then
      below=(setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice nice -n 10)
    fi
    logs=$1
    shift
    for sanitizer; do
      until [[ -e "$logs/$sanitizer.built" || -e "$logs/builds.ended" ]]; do sleep 1; done
      if [[ "$sanitizer" == address && ! -e "$logs/address.built" ]]; then
        until [[ -e "$logs/address.checked" ]]; do sleep 1; done
      fi
      status=0
      "${below[@]}" bash scripts/sanitize.sh "$sanitizer" others >"$logs/$sanitizer.others.log" 2>&1 || status=$?
      echo "$status" >"$logs/$sanitizer.others.new"
      mv "$logs/$sanitizer.others.new" "$logs/$sanitizer.others.status"
    done' \
    sanitize-others "$sanitize_logs" "$@" </dev/null &
  others_session=$!
}
# Waits for one sanitizer's tests started above and shows what they printed; a failure fails the run.
finish_sanitize_others() {
  local sanitizer=$1 status=1
  while [[ ! -e "$sanitize_logs/$sanitizer.others.status" ]] && kill -0 "$others_session" 2>/dev/null; do
    sleep 1
  done
  echo "test: the $sanitizer sanitizer's tests not labelled realtime, beside the tests before them:"
  cat "$sanitize_logs/$sanitizer.others.log" 2>/dev/null || true
  [[ -e "$sanitize_logs/$sanitizer.others.status" ]] && status=$(<"$sanitize_logs/$sanitizer.others.status")
  (( status == 0 )) || exit "$status"
}
# Stops a background session started above: its shell ends at once, its ninja, compilers and tests a
# little later; a second ninja or CTest in the same build folder must not start before they are gone.
stop_session() {
  local session=$1 waited=0
  kill -TERM -- "-$session" 2>/dev/null || true
  wait "$session" 2>/dev/null || true
  while kill -0 -- "-$session" 2>/dev/null; do
    (( waited++ == 100 )) && kill -KILL -- "-$session" 2>/dev/null
    sleep 0.1
  done
}
# Stops the builds and shows what they printed.
stop_sanitize_builds() {
  if [[ -n "$builds" ]]; then
    stop_session "$builds"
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
trap '[[ -z "$others_session" ]] || stop_session "$others_session"; stop_sanitize_builds >/dev/null
      bash scripts/retry_summary.sh "$ZOLV_RETRY_RECORD"; rm -rf "$sanitize_logs" "$ZOLV_RETRY_RECORD"' EXIT

start_sanitize_builds address thread benchmarks
# The sound-server tests' PipeWire runs (label "pipewire": the same tests on a private PipeWire world
# with WirePlumber and pipewire-pulse, tests/CMakeLists.txt) run in these two phases by their other
# labels: about 105 s of tests that mostly wait, 70 s of it the takeover killed in 50 rounds, the only
# cases of the longest server tests that run on both servers.
# Every test runs once; only a test labelled "realtime" (audio played against the wall clock) that fails
# runs once more after the others, and its first failure stays in the output.
# Most tests wait on the clock more than they compute, so they run with half as many jobs again as
# there are processors (at most four more); the realtime ones judge that clock and run afterwards, one
# job a processor (at most six, below). Twice as many starved the desktop's tests on two processors:
# an engine command's five-second deadline passed while both programs waited for a processor. Three
# realtime jobs on two processors, with a sanitizer build in the idle class beside them, cut their
# phase by an eighth to a quarter but let an engine's monitor miss blocks that no stall of the host
# explained.
extra_jobs=$(( jobs / 2 ))
if (( extra_jobs < 1 )); then extra_jobs=1; fi
if (( extra_jobs > 4 )); then extra_jobs=4; fi
wide_jobs=$(( jobs + extra_jobs ))
# The light tests of a phase (label "light", tests/CMakeLists: they wait on their sound server, a peer
# of their own or their deadlines for nearly all of their time) run all at once in a CTest of their
# own beside the phase's others, instead of holding a processor's slot each; their output follows.
# The names of the light tests, '|' between them, of the realtime phase ("realtime") or the other.
light_tests() {
  local light realtime
  light=$(ctest --test-dir "$build_dir" -N --label-regex '^light$' | sed -n 's/^ *Test *#[0-9]*: //p' | sort)
  realtime=$(ctest --test-dir "$build_dir" -N --label-regex '^realtime$' | sed -n 's/^ *Test *#[0-9]*: //p' | sort)
  if [[ "$1" == realtime ]]; then
    comm -12 <(echo "$light") <(echo "$realtime")
  else
    comm -23 <(echo "$light") <(echo "$realtime")
  fi | grep . | paste -sd'|'
}
# Runs the light tests of the realtime phase, LIGHT_JOBS at a time ("light.realtime.status" at their
# end), and then, beside the same phase, each sanitizer's light realtime tests once its build is done
# ("<sanitizer>.light.started" when they start, "<sanitizer>.light.status" when they end; those of a
# sanitizer whose build is not done when the phase ends, "realtime.ended", run with its other
# realtime tests at the end instead).
#   light_beside_realtime LIGHT LIGHT_JOBS
light_beside_realtime() {
  local light=$1 light_jobs=$2 sanitizer sanitizer_status status=0
  bash scripts/run_ctest.sh "$build_dir" --parallel "$light_jobs" --timeout 600 --tests-regex "^($light)\$" || status=$?
  echo "$status" >"$sanitize_logs/light.realtime.new"
  mv "$sanitize_logs/light.realtime.new" "$sanitize_logs/light.realtime.status"
  for sanitizer in thread address; do
    until [[ -e "$sanitize_logs/$sanitizer.built" || -e "$sanitize_logs/builds.ended" ||
             -e "$sanitize_logs/realtime.ended" ]]; do
      sleep 1
    done
    [[ -e "$sanitize_logs/$sanitizer.built" && ! -e "$sanitize_logs/realtime.ended" ]] || continue
    touch "$sanitize_logs/$sanitizer.light.started"
    sanitizer_status=0
    ZOLV_SANITIZE_LIGHT_JOBS="$light_jobs" bash scripts/sanitize.sh "$sanitizer" light \
      >"$sanitize_logs/$sanitizer.light.log" 2>&1 || sanitizer_status=$?
    echo "$sanitizer_status" >"$sanitize_logs/$sanitizer.light.new"
    mv "$sanitize_logs/$sanitizer.light.new" "$sanitize_logs/$sanitizer.light.status"
  done
}
light_queue=""
# Runs a phase's tests, those CTest options choose, with JOBS at a time and its light tests beside,
# LIGHT_JOBS of them at a time ("all": all at once).
#   run_with_light_beside realtime|others JOBS LIGHT_JOBS ctest-options...
run_with_light_beside() {
  local phase=$1 phase_jobs=$2 light_jobs=$3 light light_run phase_status=0
  shift 3
  light=$(light_tests "$phase" || true)
  if [[ -z "$light" ]]; then
    bash scripts/run_ctest.sh "$build_dir" --parallel "$phase_jobs" --timeout 600 "$@"
    return
  fi
  [[ "$light_jobs" == all ]] && light_jobs=$(tr '|' '\n' <<<"$light" | grep -c .)
  if [[ "$phase" == realtime ]]; then
    light_beside_realtime "$light" "$light_jobs" >"$sanitize_logs/light.$phase.log" 2>&1 &
    light_queue=$!
  else
    bash scripts/run_ctest.sh "$build_dir" --parallel "$light_jobs" --timeout 600 --tests-regex "^($light)\$" \
      >"$sanitize_logs/light.$phase.log" 2>&1 &
    light_run=$!
  fi
  bash scripts/run_ctest.sh "$build_dir" --parallel "$phase_jobs" --timeout 600 "$@" --exclude-regex "^($light)\$" ||
    phase_status=$?
  if [[ "$phase" == realtime ]]; then
    # The sanitizers' light tests it runs then go on beside their other realtime tests.
    touch "$sanitize_logs/realtime.ended"
    while [[ ! -e "$sanitize_logs/light.realtime.status" ]] && kill -0 "$light_queue" 2>/dev/null; do sleep 1; done
    [[ -e "$sanitize_logs/light.realtime.status" ]] || phase_status=1
    (( phase_status != 0 )) || phase_status=$(<"$sanitize_logs/light.realtime.status")
  else
    wait "$light_run" || phase_status=$?
  fi
  echo "test: the light tests of the $phase phase (label \"light\"), beside the others:"
  cat "$sanitize_logs/light.$phase.log"
  return "$phase_status"
}
status=0
run_with_light_beside others "$wide_jobs" all --label-exclude '^realtime$' || status=$?
# The sanitizers' tests not labelled realtime, the ThreadSanitizer's first, run below the realtime
# tests from here on, beside the main ones and then beside the sanitizers' own, one sanitizer after
# the other: alone, the realtime tests' engines wait on the clock and leave most of the processors'
# time unused. A build that ended without the AddressSanitizer's tests is made again here, to show why.
start_sanitize_others thread address
# One realtime test a processor, at most six at a time: each brings a sound server, an engine and
# its players, and ten side by side kept most of fifteen processors busy in bursts whenever several
# changed a device at once, so that their monitors missed blocks no stall of the host explained.
realtime_jobs=$(( jobs < 6 ? jobs : 6 ))
# On fewer than four processors the realtime light tests run beside the others one at a time: seven
# sound servers of their own started at once beside two engine tests held those engines' feeders
# 2.5-60 ms (no real-time scheduling there) and starved an output's lane on both tries; a slot each
# held the two processors' engine tests back by about 100 s.
light_jobs=all
(( jobs >= 4 )) || light_jobs=1
run_with_light_beside realtime "$realtime_jobs" "$light_jobs" --label-regex '^realtime$' || status=$?
# Waits for the sanitizers' light realtime tests begun beside the realtime phase and shows what they
# printed; a failure fails the run.
finish_sanitize_light() {
  local sanitizer light_status=0 sanitizer_status
  [[ -z "$light_queue" ]] || wait "$light_queue" || true
  light_queue=""
  for sanitizer in thread address; do
    [[ -e "$sanitize_logs/$sanitizer.light.started" ]] || continue
    echo "test: the $sanitizer sanitizer's light realtime tests, beside the realtime tests:"
    cat "$sanitize_logs/$sanitizer.light.log"
    sanitizer_status=1
    [[ -e "$sanitize_logs/$sanitizer.light.status" ]] && sanitizer_status=$(<"$sanitize_logs/$sanitizer.light.status")
    (( light_status != 0 )) || light_status=$sanitizer_status
  done
  return "$light_status"
}
(( status == 0 )) || { finish_sanitize_light || true; exit "$status"; }
wait_for_sanitize_build address
[[ -e "$sanitize_logs/address.built" ]] || bash scripts/sanitize.sh address build
touch "$sanitize_logs/address.checked"
# Without a finished ThreadSanitizer build its tests not labelled realtime build it, and show why.
[[ -e "$sanitize_logs/thread.built" ]] || finish_sanitize_others thread
# The two sanitizers' realtime tests side by side, each in its own folder: each set alone kept two
# processors less than half busy, its engines waiting on the clock. The AddressSanitizer's output
# follows the ThreadSanitizer's.
# Those whose light tests began beside the main realtime tests run the others ("engines").
thread_step=realtime
[[ -e "$sanitize_logs/thread.light.started" ]] && thread_step=engines
address_step=realtime
[[ -e "$sanitize_logs/address.light.started" ]] && address_step=engines
bash scripts/sanitize.sh address "$address_step" >"$sanitize_logs/address.realtime.log" 2>&1 &
address_realtime=$!
thread_status=0
bash scripts/sanitize.sh thread "$thread_step" || thread_status=$?
address_status=0
wait "$address_realtime" || address_status=$?
echo "test: the address sanitizer's realtime tests, beside the thread sanitizer's:"
cat "$sanitize_logs/address.realtime.log"
light_status=0
finish_sanitize_light || light_status=$?
(( thread_status == 0 )) || exit "$thread_status"
(( address_status == 0 )) || exit "$address_status"
(( light_status == 0 )) || exit "$light_status"
finish_sanitize_others thread
finish_sanitize_others address
# What is left of the benchmarks' build, at normal priority.
stop_sanitize_builds
cmake --build "$build_dir" --parallel "$jobs" --target bench/all
echo "test command took $(( $(date +%s) - started )) s"
