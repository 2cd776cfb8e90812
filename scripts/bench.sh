#!/usr/bin/env bash
# Runs benchmarks of another commit and of the working tree side by side, in one run on one machine,
# and prints per benchmark the median of each and their speed ratio, with the load average.
#   bash scripts/bench.sh <commit> [target[:regex]]...
# A row names a benchmark executable (bench_spectral) and optionally a filter of its benchmarks
# (bench_spectral:PitchShifter). Without rows, the reference set runs (see default_rows).
# The commit is built in a worktree of its own, <build>/bench-base/, in its build/ folder: the same
# layout as a checkout's, so that ccache (shared) finds what the other builds compiled already.
# Repetitions alternate between the two builds.
# Figures are taken on the processes' CPU time, which a busy machine disturbs less than the wall
# clock; ZOLV_BENCH_CLOCK=real keeps the wall clock of the benchmarks that chose it.
# Adjacent runs of the same code differ by up to ±20 % on a shared machine, so a ratio is read from
# the median of at least seven repetitions, beside its range and the load at each repetition.
# Environment: ZOLV_BUILD_DIR (build), ZOLV_BENCH_REPETITIONS (7), ZOLV_BENCH_JOBS (4),
# ZOLV_BENCH_CPUS (a taskset CPU list such as 14 or 12-13: the benchmarks run pinned to it, so
# that both builds meet the same cores; unset, they run wherever the system puts them), and
# ZOLV_BENCH_CARRY: paths (space-separated) copied from the working tree into the other commit before
# it is built, for a benchmark that commit lacks, e.g. ZOLV_BENCH_CARRY=bench/session.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

default_rows=(
  "bench_graph_render"
  "bench_spectral:^BM_(SpectralPitchShifter|VoiceTransform|PitchCorrection|VoiceChanger|RubberBand[A-Za-z]*)\$"
  "bench_voice_chain"
  "bench_smart_voice:^BM_ProcessorEnabledDefaults"
  "bench_engine_graph:^BM_ReferenceSession(GraphAlone|ThroughEngineBlock)"
  "bench_session_document:^ValidateAndNormalise/(gain_3152|voice_1MiB)"
)

if [[ $# -lt 1 || "$1" == -h || "$1" == --help ]]; then
  echo "usage: bash scripts/bench.sh <commit> [target[:regex]]..." >&2
  exit 2
fi
if ! commit=$(git rev-parse --verify --quiet "$1^{commit}"); then
  echo "bench: '$1' names no commit of this repository" >&2
  exit 2
fi
shift
rows=("$@")
((${#rows[@]} > 0)) || rows=("${default_rows[@]}")

repetitions="${ZOLV_BENCH_REPETITIONS:-7}"
clock="${ZOLV_BENCH_CLOCK:-cpu}"
if [[ "$clock" != cpu && "$clock" != real ]]; then
  echo "bench: ZOLV_BENCH_CLOCK must be cpu or real" >&2
  exit 2
fi
jobs="${ZOLV_BENCH_JOBS:-4}"
if ! [[ "$repetitions" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "bench: ZOLV_BENCH_REPETITIONS and ZOLV_BENCH_JOBS must be positive integers" >&2
  exit 2
fi
cpus="${ZOLV_BENCH_CPUS:-}"
pin=()
if [[ -n "$cpus" ]]; then
  if ! [[ "$cpus" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]]; then
    echo "bench: ZOLV_BENCH_CPUS must be a CPU list such as 14 or 12-13,15" >&2
    exit 2
  fi
  pin=(taskset -c "$cpus")
fi
work_build=$(realpath -m "${ZOLV_BUILD_DIR:-build}")
base_source="$work_build/bench-base"
base_build="$base_source/build"

# One filter per executable: the rows that name the same one are joined.
declare -A filters=()
targets=()
for row in "${rows[@]}"; do
  target="${row%%:*}"
  filter=""
  [[ "$row" == *:* ]] && filter="${row#*:}"
  if ! [[ "$target" =~ ^[A-Za-z0-9_]+$ ]]; then
    echo "bench: '$row' does not start with a benchmark executable's name" >&2
    exit 2
  fi
  if [[ -v "filters[$target]" ]]; then
    if [[ -z "$filter" || -z "${filters[$target]}" ]]; then
      filters[$target]=""
    else
      filters[$target]="${filters[$target]}|$filter"
    fi
  else
    filters[$target]="$filter"
    targets+=("$target")
  fi
done

# Configures when needed and builds those of the targets that the tree has.
build_targets() {
  local tree=$1 build=$2
  (
    cd "$tree"
    export CCACHE_BASEDIR="$tree" CCACHE_NOHASHDIR=true
    if [[ ! -f "$build/build.ninja" ]]; then
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    local known target present=()
    known=$(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
    # What the tree lacks must not be measured from an earlier build either.
    for target in "${targets[@]}"; do
      rm -f "$build/bench/$target"
      if grep -qx "$target" <<<"$known"; then
        present+=("$target")
      else
        echo "bench: $tree has no target $target" >&2
      fi
    done
    ((${#present[@]} > 0)) || return 0
    nice cmake --build "$build" --parallel "$jobs" --target "${present[@]}"
  )
}

git worktree prune
if [[ -e "$base_source/.git" ]]; then
  git -C "$base_source" checkout --quiet --force --detach "$commit"
  git -C "$base_source" clean --quiet -fd # what an earlier run carried in
else
  mkdir -p "$(dirname "$base_source")"
  git worktree add --quiet --detach "$base_source" "$commit"
fi
read -r -a carried <<<"${ZOLV_BENCH_CARRY:-}"
for path in "${carried[@]}"; do
  if [[ "$path" == /* || "$path" == *..* || ! -e "$source_dir/$path" ]]; then
    echo "bench: ZOLV_BENCH_CARRY: '$path' is no path inside the working tree" >&2
    exit 2
  fi
  mkdir -p "$base_source/$(dirname "$path")"
  rm -rf "${base_source:?}/$path"
  cp -R "$source_dir/$path" "$base_source/$path"
  echo "bench: carried $path into $(git rev-parse --short "$commit")" >&2
done
# The builds report on stderr: stdout carries only the table.
echo "bench: building $(git log -1 --format='%h %s' "$commit")" >&2
build_targets "$base_source" "$base_build" >&2
echo "bench: building the working tree" >&2
build_targets "$source_dir" "$work_build" >&2

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
loads=()
for ((repetition = 1; repetition <= repetitions; ++repetition)); do
  read -r one_minute _ </proc/loadavg
  loads+=("$one_minute")
  # Alternating which build goes first keeps a drift in the machine's load from favouring one.
  if ((repetition % 2)); then order=(base work); else order=(work base); fi
  for target in "${targets[@]}"; do
    for side in "${order[@]}"; do
      if [[ $side == base ]]; then binary="$base_build/bench/$target"; else binary="$work_build/bench/$target"; fi
      [[ -x "$binary" ]] || continue
      echo "bench: repetition $repetition/$repetitions, $side $target" >&2
      if ! "${pin[@]}" "$binary" --benchmark_format=json ${filters[$target]:+"--benchmark_filter=${filters[$target]}"} \
        >"$results/$side.$target.$repetition.json"; then
        echo "bench: $side $target failed; its figures of this repetition are left out" >&2
        rm -f "$results/$side.$target.$repetition.json"
      fi
    done
  done
done

echo
echo "base: $(git log -1 --format='%h %s' "$commit")${carried[*]:+ (with ${carried[*]} of the working tree)}"
echo "work: $(git -C "$source_dir" describe --always --dirty) (working tree), medians of $repetitions, $clock time${cpus:+, on CPUs $cpus}"
python3 "$source_dir/scripts/bench_summary.py" --clock "$clock" "$results"
echo
echo "load average (1 min) as each repetition began: ${loads[*]}"
echo "load average: $(uptime | sed 's/.*load average: *//')"
