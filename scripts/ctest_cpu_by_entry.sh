#!/usr/bin/env bash
# The processor time of every CTest entry, the programs it started included, detached ones too
# (the desktop starts its engine in a session of its own, which rusage of children misses).
#   bash scripts/ctest_cpu_by_entry.sh BUILD_DIR RESULTS_FILE [ctest options...]
# Needs root and cgroup v1's cpuacct controller at /sys/fs/cgroup/cpuacct. Each entry runs in a
# group of its own, and every process it starts stays in that group. The build folder's CTest files
# are changed for the run to start each entry through a small launcher and are put back after it.
# RESULTS_FILE gets one line an entry: name, processor s (all, user, system), wall s, exit status;
# a second line per entry ("late") after the run when processes of the entry outlived it.
# The ranking by processor time follows on the standard output.
set -uo pipefail
build_dir=$(cd "$1" && pwd)
results=$(realpath -m "$2")
shift 2
cpuacct=/sys/fs/cgroup/cpuacct
if [[ ! -w "$cpuacct" ]]; then
  echo "ctest_cpu_by_entry: needs root and cgroup v1 cpuacct at $cpuacct" >&2
  exit 2
fi
root_group="$cpuacct/ctest_cpu_by_entry.$$"
mkdir "$root_group"
: >"$results"

launcher=$(mktemp --suffix=.sh)
cat >"$launcher" <<'EOF'
#!/usr/bin/env bash
name=$1
shift
group="$ZOLV_ENTRY_GROUP_ROOT/$name"
mkdir -p "$group"
echo $$ >"$group/cgroup.procs"
started=$(date +%s.%N)
"$@"
status=$?
ended=$(date +%s.%N)
read -r all <"$group/cpuacct.usage"
read -r user <"$group/cpuacct.usage_user"
read -r system <"$group/cpuacct.usage_sys"
awk -v n="$name" -v a="$all" -v u="$user" -v s="$system" -v b="$started" -v e="$ended" -v st="$status" \
  'BEGIN { printf "%s %.2f %.2f %.2f %.2f %d\n", n, a / 1e9, u / 1e9, s / 1e9, e - b, st }' \
  >>"$ZOLV_ENTRY_RESULTS"
exit $status
EOF
chmod +x "$launcher"

mapfile -t test_files < <(find "$build_dir" -name CTestTestfile.cmake)
for file in "${test_files[@]}"; do
  cp "$file" "$file.entry_cpu_backup"
  sed -i "s|^add_test(\[=\[\([^]]*\)\]=\] |add_test([=[\1]=] \"$launcher\" \"\1\" |" "$file"
done
restore() {
  for file in "${test_files[@]}"; do
    [[ -f "$file.entry_cpu_backup" ]] && mv "$file.entry_cpu_backup" "$file"
  done
  rm -f "$launcher"
}
trap restore EXIT

ZOLV_ENTRY_GROUP_ROOT="$root_group" ZOLV_ENTRY_RESULTS="$results" \
  ctest --test-dir "$build_dir" --output-on-failure "$@"
status=$?

# Processes still alive in an entry's group: what they used counts to the entry, on a line of its own.
for group in "$root_group"/*/; do
  [[ -d "$group" ]] || continue
  name=$(basename "$group")
  if [[ -s "$group/cgroup.procs" ]]; then
    echo "ctest_cpu_by_entry: $name left processes: $(tr '\n' ' ' <"$group/cgroup.procs")" >&2
  fi
  read -r all <"$group/cpuacct.usage"
  awk -v n="$name" -v a="$all" 'BEGIN { printf "late %s %.2f\n", n, a / 1e9 }' >>"$results"
  rmdir "$group" 2>/dev/null
done
rmdir "$root_group" 2>/dev/null

echo "ctest_cpu_by_entry: processor s, user, system, wall s, status (largest first)"
grep -v '^late ' "$results" | sort -k2 -n -r | head -n "${ZOLV_ENTRY_RANKING:-25}"
awk '$1 != "late" { all += $2; user += $3; sys += $4 }
     END { printf "ctest_cpu_by_entry: %d entries, %.1f processor s (user %.1f, system %.1f)\n", NR, all, user, sys }' \
  <(grep -v '^late ' "$results")
exit $status
