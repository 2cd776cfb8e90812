"""The median and ratio step of scripts/bench.sh, fed with Google Benchmark JSON of known figures."""

import json
import tempfile
import unittest
from pathlib import Path

import bench_summary


def entry(name, x_realtime=None, real_time=1000.0, time_unit="ns", cpu_time=None, **extra):
    """One benchmark run as Google Benchmark 1.7 writes it (CPU time as wall time unless given)."""
    result = {"name": name, "run_name": name, "run_type": "iteration", "iterations": 100,
              "real_time": real_time, "cpu_time": real_time if cpu_time is None else cpu_time,
              "time_unit": time_unit}
    if x_realtime is not None:
        result["x_realtime"] = x_realtime
    result.update(extra)
    return result


class BenchSummaryTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def write(self, side, target, repetition, entries):
        path = Path(self.folder.name) / f"{side}.{target}.{repetition}.json"
        path.write_text(json.dumps({"context": {}, "benchmarks": entries}))

    def rows(self, clock="cpu"):
        """{first column: remaining columns} of the printed summary."""
        table = {}
        for line in bench_summary.summary(self.folder.name, clock).splitlines():
            columns = line.split("  ")
            columns = [c.strip() for c in columns if c.strip()]
            if columns:
                table[columns[0]] = columns[1:]
        return table

    def test_medians_and_speed_ratio_of_each_kind_of_figure(self):
        # Times real time (higher is faster) and time per iteration (lower is faster); the median
        # must resist one disturbed repetition, which a mean would not.
        base_x = [10.0, 2.0, 11.0]
        work_x = [20.0, 21.0, 60.0]
        base_ms = [4.0, 30.0, 5.0]
        work_ms = [2.0, 2.5, 1.0]
        for repetition in range(3):
            self.write("base", "bench_a", repetition + 1, [
                entry("BM_Kernel/min_time:2.000", x_realtime=base_x[repetition]),
                entry("Validate/doc/real_time", real_time=base_ms[repetition], time_unit="ms")])
            self.write("work", "bench_a", repetition + 1, [
                entry("BM_Kernel/min_time:2.000", x_realtime=work_x[repetition]),
                entry("Validate/doc/real_time", real_time=work_ms[repetition] * 1000.0, time_unit="us")])
        rows = self.rows()
        # Medians 10 and 21 times real time: the working tree is 2.1 times as fast.
        self.assertEqual(rows["BM_Kernel"], ["10.00x", "21.00x", "2.10"])
        # Medians 5 ms and 2 ms: less time is faster, 2.5 times; units are converted.
        self.assertEqual(rows["Validate/doc"], ["5 ms", "2 ms", "2.50"])

    def test_benchmark_on_one_side_only_and_failed_runs(self):
        # The base build lacks the peer; an errored run and aggregate rows are not figures.
        self.write("base", "bench_b", 1, [entry("BM_Ours", x_realtime=8.0),
                                          entry("BM_Ours", x_realtime=1.0, error_occurred=True)])
        self.write("work", "bench_b", 1, [entry("BM_Ours", x_realtime=12.0),
                                          entry("BM_Peer", x_realtime=6.0),
                                          entry("BM_Peer_median", x_realtime=99.0, run_type="aggregate")])
        # A build with the executable but none of the chosen benchmarks writes nothing.
        (Path(self.folder.name) / "base.bench_c.1.json").write_text("")
        rows = self.rows()
        self.assertEqual(rows["BM_Ours"], ["8.00x", "12.00x", "1.50"])
        self.assertEqual(rows["BM_Peer"], ["-", "6.00x", "-"])
        self.assertNotIn("BM_Peer_median", rows)

    def test_cost_ratio_within_one_build_is_the_median_over_repetitions(self):
        # Graph and kernels disturbed together in one repetition: their ratio holds, which a ratio
        # of separate medians would not show as cleanly.
        graph = [8.0, 4.0, 9.0]
        kernels = [10.0, 5.0, 10.0]
        for repetition in range(3):
            for side in ("base", "work"):
                self.write(side, "bench_graph_render", repetition + 1, [
                    entry("BM_ReferenceSessionGraph/0/min_time:2.000", x_realtime=graph[repetition]),
                    entry("BM_ReferenceSessionKernels/0/min_time:2.000",
                          x_realtime=kernels[repetition] if side == "base" else graph[repetition])])
        rows = self.rows()
        # Cost of the graph over the kernels: 10/8 = 1.25, 5/4 = 1.25, 10/9 = 1.111.
        self.assertEqual(rows["graph over its kernels, no true peak"][:2], ["1.250", "1.000"])
        # Beside each median, the range over the repetitions that it was taken from.
        self.assertEqual(rows["graph over its kernels, no true peak"][2:], ["1.111-1.250 of 3", "1.000-1.000 of 3"])
        self.assertNotIn("graph over its kernels, true peak", rows)

    def test_slowest_spectral_processor_against_the_peer_and_the_goals(self):
        # Per repetition the peer is compared with whichever processor is slowest in it (the
        # changer, then the transform, then the changer again), not with a median of each: the
        # processors run at 15/10, 12/10 and 16/8 times the peer's speed.
        figures = [
            {"BM_SpectralPitchShifter": 30.0, "BM_VoiceTransform": 25.0, "BM_PitchCorrection": 40.0,
             "BM_VoiceChanger": 15.0, "BM_RubberBandFaster": 10.0},
            {"BM_SpectralPitchShifter": 30.0, "BM_VoiceTransform": 12.0, "BM_PitchCorrection": 40.0,
             "BM_VoiceChanger": 18.0, "BM_RubberBandFaster": 10.0},
            {"BM_SpectralPitchShifter": 30.0, "BM_VoiceTransform": 25.0, "BM_PitchCorrection": 40.0,
             "BM_VoiceChanger": 16.0, "BM_RubberBandFaster": 8.0},
        ]
        for repetition, rates in enumerate(figures):
            self.write("work", "bench_spectral", repetition + 1,
                       [entry(name, x_realtime=rate) for name, rate in rates.items()])
            # The base lacks one processor in its second repetition: that repetition is left out.
            self.write("base", "bench_spectral", repetition + 1,
                       [entry(name, x_realtime=rate) for name, rate in rates.items()
                        if repetition != 1 or name != "BM_VoiceTransform"])
            self.write("work", "bench_voice_chain", repetition + 1, [
                entry("BM_VoiceChain/denoise:1", x_realtime=10.0), entry("BM_RnnoiseAlone", x_realtime=11.5)])
        rows = self.rows()
        slowest = rows["peer (faster) over the slowest spectral processor"]
        self.assertEqual(slowest[:2], ["1.750", "1.500"])
        self.assertEqual(slowest[2:4], ["1.500-2.000 of 2", "1.200-2.000 of 3"])
        self.assertEqual(slowest[4], ">= 1.50 met")
        # 11.5/10 = 1.15 against at most 1.2; a pair without a goal says nothing of one.
        self.assertEqual(rows["voice chain with denoise over RNNoise alone"][-1], "<= 1.20 met")
        self.assertEqual(rows["peer (faster) over voice changer"][-1], "1.500-2.000 of 3")
        for repetition in range(3):
            self.write("work", "bench_voice_chain", repetition + 1, [
                entry("BM_VoiceChain/denoise:1", x_realtime=10.0), entry("BM_RnnoiseAlone", x_realtime=12.5)])
        self.assertEqual(self.rows()["voice chain with denoise over RNNoise alone"][-1], "<= 1.20 not met")

    def test_cpu_clock_discounts_time_taken_by_other_processes(self):
        # Half of each wall-clock second went to other processes. A wall-clock benchmark's rate
        # and time are taken on its CPU time; a benchmark on CPU time already is left alone.
        self.write("base", "bench_d", 1, [
            entry("BM_Chain/real_time", x_realtime=10.0, real_time=2.0, cpu_time=1.0, time_unit="ms"),
            entry("BM_Kernel", x_realtime=30.0, real_time=2.0, cpu_time=1.0, time_unit="ms"),
            entry("Validate/doc/real_time", real_time=8.0, cpu_time=4.0, time_unit="ms"),
            entry("Parse/doc", real_time=6.0, cpu_time=3.0, time_unit="ms")])
        self.write("work", "bench_d", 1, [
            entry("BM_Chain/real_time", x_realtime=10.0, real_time=1.0, cpu_time=1.0, time_unit="ms"),
            entry("BM_Kernel", x_realtime=30.0, real_time=1.0, cpu_time=1.0, time_unit="ms"),
            entry("Validate/doc/real_time", real_time=4.0, cpu_time=4.0, time_unit="ms"),
            entry("Parse/doc", real_time=3.0, cpu_time=3.0, time_unit="ms")])
        rows = self.rows()
        self.assertEqual(rows["BM_Chain"], ["20.00x", "10.00x", "0.50"])
        self.assertEqual(rows["BM_Kernel"], ["30.00x", "30.00x", "1.00"])
        self.assertEqual(rows["Validate/doc"], ["4 ms", "4 ms", "1.00"])
        self.assertEqual(rows["Parse/doc"], ["3 ms", "3 ms", "1.00"])
        rows = self.rows("real")
        self.assertEqual(rows["BM_Chain"], ["10.00x", "10.00x", "1.00"])
        self.assertEqual(rows["BM_Kernel"], ["30.00x", "30.00x", "1.00"])
        self.assertEqual(rows["Validate/doc"], ["8 ms", "4 ms", "2.00"])
        self.assertEqual(rows["Parse/doc"], ["3 ms", "3 ms", "1.00"])


if __name__ == "__main__":
    unittest.main()
