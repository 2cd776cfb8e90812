// The worker process as the engine meets it, through the test engine half (tests/fixtures/
// worker_peer): one 128-frame block from the peer through the hosted gain in ZolvPluginWorker and
// back, paced at the block's 2.67 ms as a device would ask and back to back, each round trip beside
// the same gain processed in the peer's own process (a WorkerPlugin here) in the same run; and the
// time from stopRequest to the worker's exit.
//
// Counters: medianUs and p99Us of the round trip, inProcessMedianUs, workerOverInProcess (the ratio
// of the medians) and medianOfBlock (the median round trip as a fraction of the block's duration).
#include "apps/plugin-worker/plugin/worker_plugin.h"
#include "fixtures/vst3/gain_parameters.h"
#include "fixtures/worker_peer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace zolv::plugins;
using Clock = std::chrono::steady_clock;
namespace gain = zolv::vst3fixture::gain;

constexpr quint32 kFrames = 128;
constexpr double kBlockUs = 1e6 * kFrames / 48000.0;

std::vector<float> benchBlock()
{
    std::vector<float> block(2 * kFrames);
    for (std::size_t index = 0; index < block.size(); ++index)
        block[index] = static_cast<float>(int(index % 37) - 18) / 64.0f;
    return block;
}

double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0.0;
    std::sort(samples.begin(), samples.end());
    const auto index = std::min(samples.size() - 1, static_cast<std::size_t>(fraction * double(samples.size())));
    return samples[index];
}

// A worker serving the gain at 0.5, resumed.
bool startGainWorker(zolv::testing::WorkerPeer &peer, QString &error)
{
    if (!peer.start()) {
        error = QStringLiteral("the worker did not start");
        return false;
    }
    const auto initialized = peer.initialize(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE), QString::fromLatin1(gain::kGainClassId));
    const auto edited = peer.setParameter(gain::kGain, 0.5);
    const auto resumed = peer.resume();
    for (const auto &reply : {initialized, edited, resumed}) {
        if (reply.status() != kReplyDone) {
            error = reply.text();
            return false;
        }
    }
    return true;
}

void roundTrip(benchmark::State &state, bool paced)
{
    zolv::testing::WorkerPeer peer(QStringLiteral(ZOLV_PLUGIN_WORKER), kFrames);
    QString error;
    zolv::plugin::WorkerPlugin inProcess;
    if (!startGainWorker(peer, error)
        || !inProcess.initialize(QStringLiteral(ZOLV_TEST_GAIN_BUNDLE), QString::fromLatin1(gain::kGainClassId), 48000,
                                 int(kFrames), false, error)
        || !inProcess.setActive(true, error) || !inProcess.setParameter(gain::kGain, 0.5, 0, error)) {
        state.SkipWithError(error.toUtf8().constData());
        return;
    }
    const std::vector<float> input = benchBlock();
    std::vector<float> output;
    std::vector<float> inProcessOutput(input.size());
    std::vector<double> roundTrips;
    std::vector<double> inProcessTimes;
    roundTrips.reserve(state.max_iterations);
    inProcessTimes.reserve(state.max_iterations);
    quint64 sequence = 0;
    const Clock::time_point first = Clock::now();
    for (auto _ : state) {
        if (paced)
            std::this_thread::sleep_until(first + std::chrono::duration<double, std::micro>(kBlockUs * double(sequence)));
        const Clock::time_point start = Clock::now();
        if (!peer.pushInput(++sequence, input)) {
            state.SkipWithError("the input ring is full");
            return;
        }
        while (peer.outputFill() == 0) {
            if (peer.block().state() == WorkerState::Faulted) {
                state.SkipWithError("the worker faulted");
                return;
            }
        }
        quint64 returned = 0;
        peer.popOutput(returned, output, 0);
        const Clock::time_point end = Clock::now();
        inProcess.process(input.data(), nullptr, inProcessOutput.data(), int(kFrames));
        benchmark::DoNotOptimize(inProcessOutput.data());
        benchmark::ClobberMemory();
        const Clock::time_point inProcessEnd = Clock::now();
        const double roundTripUs = std::chrono::duration<double, std::micro>(end - start).count();
        roundTrips.push_back(roundTripUs);
        inProcessTimes.push_back(std::chrono::duration<double, std::micro>(inProcessEnd - end).count());
        state.SetIterationTime(roundTripUs * 1e-6);
        if (returned != sequence || output != inProcessOutput) {
            state.SkipWithError("the worker's block differs from the gain in this process");
            return;
        }
    }
    const double median = percentile(roundTrips, 0.5);
    const double inProcessMedian = percentile(inProcessTimes, 0.5);
    state.counters["medianUs"] = median;
    state.counters["p99Us"] = percentile(roundTrips, 0.99);
    state.counters["inProcessMedianUs"] = inProcessMedian;
    state.counters["workerOverInProcess"] = inProcessMedian > 0 ? median / inProcessMedian : 0.0;
    state.counters["medianOfBlock"] = median / kBlockUs;
}

void workerRoundTripPaced(benchmark::State &state) { roundTrip(state, true); }
void workerRoundTripBackToBack(benchmark::State &state) { roundTrip(state, false); }

// stopRequest to the worker's exit, read by the peer's 0.5 ms poll of waitpid.
void workerStopToExit(benchmark::State &state)
{
    std::vector<double> times;
    for (auto _ : state) {
        zolv::testing::WorkerPeer peer(QStringLiteral(ZOLV_PLUGIN_WORKER), kFrames);
        QString error;
        if (!startGainWorker(peer, error)) {
            state.SkipWithError(error.toUtf8().constData());
            return;
        }
        const Clock::time_point start = Clock::now();
        peer.block().exchange(block_offset::stopRequest, 1);
        const auto exit = peer.waitForExit();
        const Clock::time_point end = Clock::now();
        if (exit.exitCode != 0) {
            state.SkipWithError("the worker did not exit with 0");
            return;
        }
        const double us = std::chrono::duration<double, std::micro>(end - start).count();
        times.push_back(us);
        state.SetIterationTime(us * 1e-6);
    }
    state.counters["medianUs"] = percentile(times, 0.5);
    state.counters["maxUs"] = percentile(times, 1.0);
}

} // namespace

BENCHMARK(workerRoundTripPaced)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(workerRoundTripBackToBack)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(workerStopToExit)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
