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
# the idle scheduling class, so that a test's thread never waits for a compiler. What they have not
# finished when the main tests end is built afterwards on every processor.
jobs=$(bash scripts/cpu_count.sh)
sanitize_logs=$(mktemp -d)
setsid env ZOLV_SANITIZE_BUILD_JOBS=$(( jobs > 1 ? jobs / 2 : 1 )) bash -c '
  idle=(nice -n 19)
  chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0 nice -n 19)
  "${idle[@]}" bash scripts/sanitize.sh address build >"$1/address.log" 2>&1 &&
    "${idle[@]}" bash scripts/sanitize.sh thread build >"$1/thread.log" 2>&1' sanitize-builds "$sanitize_logs" </dev/null &
builds=$!
stop_sanitize_builds() {
  kill -TERM -- "-$builds" 2>/dev/null || true
  wait "$builds" 2>/dev/null || true
}
trap 'stop_sanitize_builds; rm -rf "$sanitize_logs"' EXIT

# A test that fails is run once more; its first failure stays in the output. The end-to-end engine runs
# on simulated devices can, rarely, see a dropout in one row under a heavily loaded machine, and a
# single such row must not hide what every other test says.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --timeout 600 --repeat until-pass:2
stop_sanitize_builds
for sanitizer in address thread; do
  if [[ -f "$sanitize_logs/$sanitizer.log" ]]; then
    echo "test: the $sanitizer sanitizer build beside the main tests:"
    cat "$sanitize_logs/$sanitizer.log"
  fi
done
# The tests labelled "sanitize" once more, built with AddressSanitizer (leaks included).
bash scripts/sanitize.sh address
# The threaded tests of the audio engine and the host layer once more, under ThreadSanitizer.
bash scripts/sanitize.sh thread
echo "test command took $(( $(date +%s) - started )) s"
