#!/usr/bin/env bash
# Runs CTest once over a build folder; a test labelled "realtime" that failed is run once more.
#   bash scripts/run_ctest.sh BUILD_DIR [ctest options...]
# Tests labelled "realtime" judge what the engine played against the wall clock, which a machine
# busy with other work can make miss by a block now and then; every other test has no reason to fail
# once and pass the next time, so its first failure fails the run. The realtime tests that failed are
# run again after the whole set, one by one; the names of those that then passed are appended to the
# file ZOLV_RETRY_RECORD names (one a line, with ZOLV_RETRY_CONTEXT after the name when set), and
# without ZOLV_RETRY_RECORD this script prints them itself in its last line.
set -uo pipefail
cd "$(dirname "$0")/.."
build_dir="$1"
shift

record="${ZOLV_RETRY_RECORD:-}"
own_record=""
if [[ -z "$record" ]]; then
  own_record=$(mktemp)
  record="$own_record"
fi

# The test command has installed every service a test starts for itself (sound servers, X servers,
# message buses): one that is missing or does not come up fails its test instead of skipping it
# (tests/fixtures/test_services.h), so that no test passes here without having run.
export ZOLV_TEST_SERVICES_REQUIRED=1

# The failed tests are read from this run's own summary, not from the folder's record of the last
# run, so that two runs in one folder (a sanitizer's realtime tests beside its others) keep apart.
output=$(mktemp)
ctest --test-dir "$build_dir" --output-on-failure "$@" | tee "$output"
status=${PIPESTATUS[0]}
failed=()
if (( status != 0 )); then
  mapfile -t failed < <(sed -n '/^The following tests FAILED:$/,$ s/^[[:space:]]*[0-9]* - \(.*\) ([^()]*)$/\1/p' "$output")
fi
rm -f "$output"
# A failure CTest could not name (a test that could not be started, an error of CTest itself)
# fails the run as it is.
if (( status != 0 && ${#failed[@]} == 0 )); then
  [[ -n "$own_record" ]] && rm -f "$own_record"
  exit "$status"
fi

mapfile -t realtime < <(ctest --test-dir "$build_dir" -N --label-regex '^realtime$' |
                        sed -n 's/^ *Test *#[0-9]*: //p')
not_retried=()
retried=()
for name in "${failed[@]}"; do
  if printf '%s\n' "${realtime[@]}" | grep -qxF -- "$name"; then
    retried+=("$name")
  else
    not_retried+=("$name")
  fi
done

status=0
if (( ${#not_retried[@]} > 0 )); then
  echo "run_ctest: failed, and not labelled realtime, so not run again: ${not_retried[*]}"
  status=1
fi
for name in "${retried[@]}"; do
  echo "run_ctest: $name (realtime) failed; running it once more"
  # The last --tests-regex given to CTest is the one it applies.
  if ctest --test-dir "$build_dir" --output-on-failure "$@" --tests-regex "^${name}\$"; then
    echo "$name${ZOLV_RETRY_CONTEXT:+ ($ZOLV_RETRY_CONTEXT)}" >>"$record"
  else
    status=1
  fi
done

if [[ -n "$own_record" ]]; then
  bash scripts/retry_summary.sh "$own_record"
  rm -f "$own_record"
fi
exit "$status"
