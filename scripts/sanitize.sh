#!/usr/bin/env bash
# Builds the tests labelled for a sanitizer in their own build folder and runs them.
#   bash scripts/sanitize.sh address|thread [build|others|realtime|light|engines]
# With "build" it only builds them (scripts/test.sh builds while the main tests run); "others" builds
# them and runs all but the realtime ones, "realtime" runs only those (scripts/test.sh runs the
# others of one sanitizer beside other realtime tests, below them), "light" only the light realtime
# ones (ZOLV_SANITIZE_LIGHT_JOBS at a time, all at once by default) and "engines" the realtime ones
# but those (scripts/test.sh runs the light ones beside the main realtime tests);
# ZOLV_SANITIZE_BUILD_JOBS sets the build's job count (the processors by default),
# ZOLV_SANITIZE_TEST_JOBS how many tests not labelled realtime run at a time (the processors by
# default; the realtime ones always run one a processor).
# Only those tests and the libraries they link are compiled (target zolv_sanitize_tests); a test
# runs under a sanitizer when labelled "sanitize" or "sanitize-<sanitizer>".
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizer="${1:-address}"
case "$sanitizer" in
  address|thread) ;;
  *) echo "sanitize: unknown sanitizer '$sanitizer' (address or thread)" >&2; exit 2 ;;
esac
step="${2:-all}"
case "$step" in
  all|build|others|realtime|light|engines) ;;
  *) echo "sanitize: unknown step '$step' (build, others, realtime, light, engines, or nothing to build and run all)" >&2; exit 2 ;;
esac

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

build_dir="${ZOLV_SANITIZE_BUILD_DIR:-build-$sanitizer}"
# -O1 with line tables: what the sanitizers recommend, and quicker to compile than the main build.
# The mark is written once a configuration has finished, so that one stopped half-way runs again.
if [[ ! -f "$build_dir/build.ninja" || ! -f "$build_dir/.zolv-configured" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
        -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DZOLV_SANITIZE="$sanitizer" -DZOLV_BUILD_BENCHMARKS=OFF
  touch "$build_dir/.zolv-configured"
fi
if [[ "$step" == all || "$step" == build || "$step" == others ]]; then
  bash scripts/configure_job_pool.sh "$build_dir"
  build_jobs="${ZOLV_SANITIZE_BUILD_JOBS:-$(bash scripts/cpu_count.sh)}"
  cmake --build "$build_dir" --parallel "$build_jobs" --target zolv_sanitize_tests
fi
[[ "$step" == build ]] && exit 0
# Only a test labelled "realtime" that fails is run once more (scripts/run_ctest.sh), as in the main
# run; a sanitizer's report fails the run even when the retry passes. The realtime tests judge what
# the engine played on the clock; slowed down by the sanitizer they need about a processor each, so
# they run after the others, two slots each (scripts/test.sh runs the others beside other realtime
# tests instead, at a lower priority).
jobs=$(bash scripts/cpu_count.sh)
other_jobs="${ZOLV_SANITIZE_TEST_JOBS:-$jobs}"
realtime=$(ctest --test-dir "$build_dir" -N --label-regex '^realtime$' | sed -n 's/^ *Test *#[0-9]*: //p' | paste -sd'|')
run=(bash scripts/run_ctest.sh "$build_dir" --label-regex "^sanitize(-$sanitizer)?\$" --timeout 600)
export ZOLV_RETRY_CONTEXT="$sanitizer sanitizer"
own_record=""
if [[ -z "${ZOLV_RETRY_RECORD:-}" ]]; then
  own_record=$(mktemp)
  export ZOLV_RETRY_RECORD="$own_record"
fi
log=$(mktemp)
trap 'rm -f "$log"; [[ -z "$own_record" ]] || { bash scripts/retry_summary.sh "$own_record"; rm -f "$own_record"; }' EXIT
set +e
status=0
if [[ -n "$realtime" ]]; then
  if [[ "$step" == all || "$step" == others ]]; then
    "${run[@]}" --parallel "$other_jobs" --exclude-regex "^($realtime)\$" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
  fi
  light=$(comm -12 <(ctest --test-dir "$build_dir" -N --label-regex '^light$' | sed -n 's/^ *Test *#[0-9]*: //p' | sort) \
                   <(tr '|' '\n' <<<"$realtime" | sort) | paste -sd'|')
  if [[ "$step" == light ]]; then
    if [[ -n "$light" ]]; then
      light_jobs="${ZOLV_SANITIZE_LIGHT_JOBS:-$(tr '|' '\n' <<<"$light" | grep -c .)}"
      "${run[@]}" --parallel "$light_jobs" --tests-regex "^($light)\$" 2>&1 | tee "$log"
      status=${PIPESTATUS[0]}
    fi
  elif [[ "$step" == engines && -n "$light" ]]; then
    "${run[@]}" --parallel "$jobs" --tests-regex "^($realtime)\$" --exclude-regex "^($light)\$" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
  elif [[ "$step" != others ]]; then
    # The light realtime tests (label "light": those that start no engine, a stream of their own on
    # their server, a twentieth of a processor each) run all at once in a CTest of their own, beside
    # those that bring an engine: one slot each among them, they held the engine tests back for most
    # of a minute, one processor's slot idle. Their output follows.
    light_count=$(tr '|' '\n' <<<"$light" | grep -c .)
    # On fewer than four processors they take a slot each (scripts/test.sh says why, and runs them
    # one at a time beside the main realtime tests instead, the "light" step).
    (( jobs >= 4 )) || light_count=0
    light_status=0
    if (( light_count > 0 )); then
      light_log=$(mktemp)
      "${run[@]}" --parallel "$light_count" --tests-regex "^($light)\$" >"$light_log" 2>&1 &
      light_run=$!
      "${run[@]}" --parallel "$jobs" --tests-regex "^($realtime)\$" --exclude-regex "^($light)\$" 2>&1 | tee -a "$log"
      realtime_status=${PIPESTATUS[0]}
      wait "$light_run"
      light_status=$?
      echo "sanitize: the $sanitizer sanitizer's light realtime tests (label \"light\"), beside the others:"
      tee -a "$log" <"$light_log"
      rm -f "$light_log"
    else
      "${run[@]}" --parallel "$jobs" --tests-regex "^($realtime)\$" 2>&1 | tee -a "$log"
      realtime_status=${PIPESTATUS[0]}
    fi
    (( status == 0 )) && status=$realtime_status
    (( status == 0 )) && status=$light_status
  fi
elif [[ "$step" == all || "$step" == others ]]; then
  "${run[@]}" --parallel "$other_jobs" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
fi
set -e
if grep -qE "ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer" "$log"; then
  echo "sanitize: the $sanitizer sanitizer reported an error (above); a passing retry does not count" >&2
  exit 1
fi
exit "$status"
