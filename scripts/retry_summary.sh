#!/usr/bin/env bash
# Prints the line that ends every test run: how many tests passed only on a retry, and which.
#   bash scripts/retry_summary.sh RECORD   (RECORD: the names scripts/run_ctest.sh wrote, one a line)
set -euo pipefail
names=()
[[ -f "$1" ]] && mapfile -t names < "$1"
if (( ${#names[@]} == 0 )); then
  echo "0 tests passed only on a retry"
else
  joined=$(printf '%s\n' "${names[@]}" | paste -sd',' | sed 's/,/, /g')
  echo "${#names[@]} tests passed only on a retry: $joined"
fi
