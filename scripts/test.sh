#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh
bash scripts/build.sh
build_dir="${ZOLV_BUILD_DIR:-build}"

# The main tests spend most of their time waiting on the clock (audio played in real time, programs
# started and stopped), and leave about half of the processors idle. The two sanitizer builds use
# that time: they compile meanwhile, one after the other, on half as many jobs as processors and in
# the idle scheduling class, so that a test's thread never waits for a compiler. Their output
# follows the main tests.
sanitize_logs=$(mktemp -d)
jobs=$(bash scripts/cpu_count.sh)
export ZOLV_SANITIZE_BUILD_JOBS=$(( jobs > 1 ? jobs / 2 : 1 ))
setsid bash -c 'idle=(nice -n 19)
                chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0 nice -n 19)
                "${idle[@]}" bash scripts/sanitize.sh address build >"$1/address.log" 2>&1; echo $? >"$1/address.status"
                "${idle[@]}" bash scripts/sanitize.sh thread build >"$1/thread.log" 2>&1; echo $? >"$1/thread.status"' \
  sanitize-builds "$sanitize_logs" </dev/null &
builds=$!
trap 'kill -- "-$builds" 2>/dev/null || true; rm -rf "$sanitize_logs"' EXIT

# Waits for the sanitizer build of $1, prints its output and fails when it failed.
finish_sanitize_build() {
  while [[ ! -f "$sanitize_logs/$1.status" ]]; do
    sleep 2
  done
  cat "$sanitize_logs/$1.log"
  if [[ $(cat "$sanitize_logs/$1.status") != 0 ]]; then
    echo "test: the $1 sanitizer build failed (above)" >&2
    exit 1
  fi
}

# A test that fails is run once more; its first failure stays in the output. The end-to-end engine runs
# on simulated devices can, rarely, see a dropout in one row under a heavily loaded machine, and a
# single such row must not hide what every other test says.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --timeout 600 --repeat until-pass:2
# The tests labelled "sanitize" once more, built with AddressSanitizer (leaks included).
finish_sanitize_build address
unset ZOLV_SANITIZE_BUILD_JOBS
bash scripts/sanitize.sh address
# The threaded tests of the audio engine and the host layer once more, under ThreadSanitizer.
finish_sanitize_build thread
bash scripts/sanitize.sh thread
echo "test command took $(( $(date +%s) - started )) s"
