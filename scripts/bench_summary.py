#!/usr/bin/env python3
"""Summarises the Google Benchmark JSON files of a side-by-side run (scripts/bench.sh).

Each file is named <side>.<target>.<repetition>.json, side being "base" or "work". Printed: per
benchmark the median of each side and the speed of the working tree against the base; then, for
the pairs that are compared within one build (the graph against its kernels, our shifters against
the peer, ...), the median over repetitions of their cost ratio on each side and the range of that
ratio over the repetitions.

A benchmark's figure is its "x_realtime" counter (times real time, higher is faster) when it has
one, else its time per iteration (lower is faster). Both are taken on the process's CPU time by
default: on a busy machine the wall clock also counts the time other processes held the core. With
--clock real, benchmarks that chose the wall clock (UseRealTime) keep it.
"""

import json
import math
import statistics
import sys
from pathlib import Path

SIDES = ("base", "work")

# (label, benchmark, reference): the cost of `benchmark` over the cost of `reference`, both measured
# in the same repetition of the same build. A pair whose benchmarks are absent is not printed.
PAIRS = (
    ("graph over its kernels, no true peak", "BM_ReferenceSessionGraph/0", "BM_ReferenceSessionKernels/0"),
    ("graph over its kernels, true peak", "BM_ReferenceSessionGraph/1", "BM_ReferenceSessionKernels/1"),
    ("peer (faster) over spectral shifter", "BM_RubberBandFaster", "BM_SpectralPitchShifter"),
    ("peer (faster) over voice transform", "BM_RubberBandFaster", "BM_VoiceTransform"),
    ("peer (faster) over pitch correction", "BM_RubberBandFaster", "BM_PitchCorrection"),
    ("peer (faster) over voice changer", "BM_RubberBandFaster", "BM_VoiceChanger"),
    ("voice chain with denoise over RNNoise alone", "BM_VoiceChain/denoise:1", "BM_RnnoiseAlone"),
    ("engine block over the graph alone", "BM_ReferenceSessionThroughEngineBlock", "BM_ReferenceSessionGraphAlone"),
)

# (label, benchmark, references): per repetition, the smallest of cost(benchmark) / cost(reference)
# over the references, that is the ratio against the slowest of them; printed like a pair.
SLOWEST_OF = (
    ("peer (faster) over the slowest spectral processor", "BM_RubberBandFaster",
     ("BM_SpectralPitchShifter", "BM_VoiceTransform", "BM_PitchCorrection", "BM_VoiceChanger")),
)

# The speed goals, read from the working tree's median: (at least or at most, bound) by label.
GOALS = {
    "peer (faster) over the slowest spectral processor": (">=", 1.5),
    "voice chain with denoise over RNNoise alone": ("<=", 1.2),
    "engine block over the graph alone": ("<=", 1.10),
}

TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def base_name(entry):
    """The benchmark's name without the suffixes that options add (min_time, real_time)."""
    parts = [p for p in entry.get("run_name", entry["name"]).split("/")
             if not p.startswith("min_time:") and p != "real_time"]
    return "/".join(parts)


def uses_wall_clock(entry):
    """Whether the benchmark chose the wall clock (UseRealTime), which names it with /real_time."""
    return "real_time" in entry.get("run_name", entry["name"]).split("/")


def figure(entry, clock):
    """(value, higher_is_faster) of one benchmark run on the given clock ("cpu" or "real")."""
    unit = TIME_UNITS[entry.get("time_unit", "ns")]
    real_time = float(entry["real_time"]) * unit
    cpu_time = float(entry["cpu_time"]) * unit
    on_cpu = clock == "cpu" and uses_wall_clock(entry) and cpu_time > 0
    if "x_realtime" in entry:
        # A rate counter is per second of the benchmark's own clock.
        rate = float(entry["x_realtime"])
        return (rate * real_time / cpu_time if on_cpu else rate), True
    if clock == "cpu":
        return cpu_time, False
    return (real_time if uses_wall_clock(entry) else cpu_time), False


def load(folder, clock="cpu"):
    """{side: {repetition: {benchmark: (value, higher_is_faster)}}} and the benchmarks' order."""
    runs = {side: {} for side in SIDES}
    order = []
    for path in sorted(Path(folder).glob("*.json")):
        side, _, rest = path.name.partition(".")
        target, _, repetition = rest.removesuffix(".json").rpartition(".")
        if side not in runs or not target:
            continue
        text = path.read_text()
        if not text.strip():
            continue  # the build has this binary but none of the chosen benchmarks
        for entry in json.loads(text).get("benchmarks", []):
            if entry.get("run_type", "iteration") != "iteration" or entry.get("error_occurred"):
                continue
            name = base_name(entry)
            runs[side].setdefault(repetition, {})[name] = figure(entry, clock)
            if name not in order:
                order.append(name)
    return runs, order


def median_of(runs, side, name):
    values = [rep[name][0] for rep in runs[side].values() if name in rep]
    return statistics.median(values) if values else None


def higher_is_faster(runs, name):
    for side in SIDES:
        for rep in runs[side].values():
            if name in rep:
                return rep[name][1]
    return True


def cost(value, faster_is_higher):
    return 1.0 / value if faster_is_higher else value


def pair_ratios(runs, side, name, reference):
    """cost(name) / cost(reference) of every repetition of one side that measured both."""
    ratios = []
    for rep in runs[side].values():
        if name in rep and reference in rep and rep[name][0] > 0 and rep[reference][0] > 0:
            ratios.append(cost(*rep[name]) / cost(*rep[reference]))
    return ratios


def slowest_ratios(runs, side, name, references):
    """Per repetition of one side that measured all of them: the smallest cost(name) / cost(reference)."""
    ratios = []
    for rep in runs[side].values():
        if name not in rep or rep[name][0] <= 0:
            continue
        if not all(reference in rep and rep[reference][0] > 0 for reference in references):
            continue
        ratios.append(min(cost(*rep[name]) / cost(*rep[reference]) for reference in references))
    return ratios


def format_goal(label, median):
    """The goal of a ratio and whether the median meets it, or "" for a ratio without a goal."""
    if label not in GOALS:
        return ""
    relation, bound = GOALS[label]
    if median is None:
        return f"{relation} {bound:.2f}"
    met = median >= bound if relation == ">=" else median <= bound
    return f"{relation} {bound:.2f} {'met' if met else 'not met'}"


def pair_ratio(runs, side, name, reference):
    """Median over repetitions of cost(name) / cost(reference) within one side, or None."""
    ratios = pair_ratios(runs, side, name, reference)
    return statistics.median(ratios) if ratios else None


def format_spread(ratios):
    """The range of a pair's ratios over the repetitions and their count: "0.950-1.100 of 7"."""
    if not ratios:
        return "-"
    return f"{min(ratios):.3f}-{max(ratios):.3f} of {len(ratios)}"


def format_value(value, faster_is_higher):
    if value is None:
        return "-"
    if faster_is_higher:
        return f"{value:.2f}x"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value / 1e-9:.3g} ns"


def summary(folder, clock="cpu"):
    runs, order = load(folder, clock)
    lines = []
    width = max(len(text) for text in order + [label for label, _, _ in PAIRS + SLOWEST_OF] + ["benchmark"])
    lines.append(f"{'benchmark':<{width}}  {'base':>12}  {'work':>12}  {'speed work/base':>15}")
    for name in order:
        faster_is_higher = higher_is_faster(runs, name)
        base = median_of(runs, "base", name)
        work = median_of(runs, "work", name)
        speed = "-"
        if base and work:
            ratio = work / base if faster_is_higher else base / work
            speed = f"{ratio:.2f}"
        lines.append(f"{name:<{width}}  {format_value(base, faster_is_higher):>12}  "
                     f"{format_value(work, faster_is_higher):>12}  {speed:>15}")
    pair_lines = []
    groups = [(label, lambda side, n=name, r=reference: pair_ratios(runs, side, n, r))
              for label, name, reference in PAIRS]
    groups += [(label, lambda side, n=name, r=references: slowest_ratios(runs, side, n, r))
               for label, name, references in SLOWEST_OF]
    for label, ratios_of in groups:
        per_side = [ratios_of(side) for side in SIDES]
        medians = [statistics.median(ratios) if ratios else None for ratios in per_side]
        if all(m is None for m in medians):
            continue
        shown = ["-" if m is None or math.isnan(m) else f"{m:.3f}" for m in medians]
        spreads = [format_spread(ratios) for ratios in per_side]
        goal = format_goal(label, medians[1])
        pair_lines.append(f"{label:<{width}}  {shown[0]:>12}  {shown[1]:>12}  {spreads[0]:>18}  {spreads[1]:>18}"
                          + (f"  {goal}" if goal else ""))
    if pair_lines:
        lines.append("")
        lines.append(f"{'cost ratio within one build':<{width}}  {'base':>12}  {'work':>12}  {'base range':>18}  "
                     f"{'work range':>18}  goal (work median)")
        lines.extend(pair_lines)
    return "\n".join(lines)


if __name__ == "__main__":
    arguments = sys.argv[1:]
    clock = "cpu"
    if len(arguments) == 3 and arguments[0] == "--clock" and arguments[1] in ("cpu", "real"):
        clock = arguments[1]
        arguments = arguments[2:]
    if len(arguments) != 1:
        print("usage: bench_summary.py [--clock cpu|real] <folder of benchmark JSON files>", file=sys.stderr)
        sys.exit(2)
    print(summary(arguments[0], clock))
