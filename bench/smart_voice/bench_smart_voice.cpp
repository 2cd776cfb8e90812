// Cost of the Smart Voice processor and its heavier stages on a stereo 48 kHz stream, reported as
// times real time ("x_realtime": seconds of audio processed per second of processing).
#include "core/audio/smart_voice/fft_plan.h"
#include "core/audio/smart_voice/pro_voice_processor.h"
#include "core/audio/smart_voice/smart_voice_module.h"
#include "core/audio/smart_voice/stages/resonance_suppressor.h"

#include <benchmark/benchmark.h>

#include <QJsonDocument>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using namespace zolv::audio;
using zolv::session::SmartVoiceSettings;

namespace {

// Serves both as the sample rate and as the frame count of the test material, which lasts one
// second, so the loops below run to kRate frames.
constexpr int kRate = 48000;
// 10 ms at 48 kHz. BM_ModuleEnabledDefaults steps by this without shortening a last block, so it
// has to divide kRate: 48000 / 480 = 100 blocks.
constexpr int kBlockFrames = 480;

// One second of speech-like material (voiced harmonics, a sibilant band, noise), interleaved.
const std::vector<float> &inputSecond()
{
    // Built on the first call and shared afterwards. Both callers fetch it before their timed
    // loop, so generating the material is never part of a measurement. The fixed seed gives every
    // benchmark in a run the same samples.
    static const std::vector<float> samples = [] {
        std::vector<float> values(2 * kRate);
        std::mt19937 generator(5);
        std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
        for (int n = 0; n < kRate; ++n) {
            const double t = double(n) / kRate;
            double voice = 0.0;
            // Harmonics of 165 Hz up to 1650 Hz, each with amplitude 0.3 / h, so the tenth has
            // 0.03.
            for (int h = 1; h <= 10; ++h)
                voice += 0.3 / h * std::sin(2.0 * std::numbers::pi * 165.0 * h * t);
            // The 3 Hz envelope moves the voiced part between 0.2 and 1.0 of its level, giving
            // level-dependent stages something to follow; the 6300 Hz tone and the noise stay at a
            // constant level.
            const float x = static_cast<float>(voice * (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t))
                                               + 0.05 * std::sin(2.0 * std::numbers::pi * 6300.0 * t))
                + noise(generator);
            values[2 * n] = x;
            // The right channel is a slightly quieter copy, so the two sides are correlated but
            // not equal.
            values[2 * n + 1] = 0.9f * x;
        }
        return values;
    }();
    return samples;
}

// Runs `frame(left, right)` over one second of input per iteration and reports times real time.
template <typename FrameFunction>
void runFrames(benchmark::State &state, FrameFunction frame)
{
    const std::vector<float> &input = inputSecond();
    for (auto _ : state) {
        // The same second repeats in each iteration while the processor keeps its state, so only
        // the first iteration starts from a freshly configured one.
        for (int n = 0; n < kRate; ++n) {
            // Copies, because `frame` takes references and may write its output in place; the
            // shared input must stay unchanged for the next iteration and the next benchmark.
            float left = input[2 * n], right = input[2 * n + 1];
            frame(left, right);
            // Keeps the compiler from dropping the processing, whose results nobody reads.
            benchmark::DoNotOptimize(left);
            benchmark::DoNotOptimize(right);
        }
    }
    // kIsRate divides the value by the elapsed time. One iteration is one second of audio, so 50
    // iterations in 0.5 s report 100 times real time.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Creation and configuration happen before the timed loop, so the figure holds per-frame work
// only. Refused settings skip the benchmark rather than measure an unconfigured processor.
void runProcessor(benchmark::State &state, const SmartVoiceSettings &settings)
{
    auto processor = ProVoiceProcessor::create(kRate);
    if (!processor->configure(settings)) {
        state.SkipWithError("settings refused");
        return;
    }
    runFrames(state, [&](float &left, float &right) { processor->processFrame(left, right); });
}

SmartVoiceSettings enabledDefaults()
{
    SmartVoiceSettings settings;
    settings.enabled = true;
    return settings;
}

// The built-in document as stored: `enabled` off, so this is the pass-through cost.
void BM_ProcessorDefaultDocument(benchmark::State &state)
{
    runProcessor(state, SmartVoiceSettings{});
}

// The default document switched on: every default stage runs.
void BM_ProcessorEnabledDefaults(benchmark::State &state)
{
    runProcessor(state, enabledDefaults());
}

// The enabled defaults plus the multiband stage at four bands; the difference to
// BM_ProcessorEnabledDefaults is what that setting adds.
void BM_ProcessorFourBands(benchmark::State &state)
{
    SmartVoiceSettings settings = enabledDefaults();
    settings.multibandEnabled = true;
    settings.multibandCount = 4;
    runProcessor(state, settings);
}

// The module with the switched-on default document, in 480-frame blocks.
void BM_ModuleEnabledDefaults(benchmark::State &state)
{
    zolv::engine::SmartVoiceModule module;
    QByteArray error;
    const QByteArray document =
        QJsonDocument(zolv::session::writeSmartVoiceSettings(enabledDefaults())).toJson(QJsonDocument::Compact);
    // The order matters: the short circuit restores the document only into a module that has been
    // prepared for the rate, two channels and the block size.
    if (!module.prepare({kRate, 2, kBlockFrames}, error) || !module.restoreState(document, error)) {
        state.SkipWithError("module refused");
        return;
    }
    const std::vector<float> &input = inputSecond();
    std::vector<float> output(input.size());
    for (auto _ : state) {
        // Positions count frames while the buffers are interleaved, hence the factor 2: the block
        // at frame 480 begins at sample 960.
        for (int start = 0; start < kRate; start += kBlockFrames) {
            const zolv::modules::ModuleBlock block{input.data() + 2 * start, nullptr, output.data() + 2 * start,
                                                   kBlockFrames, kBlockFrames, std::uint64_t(start)};
            benchmark::DoNotOptimize(module.process(block, nullptr, 0));
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The argument is the quality, given both to create() and to the settings, so the two agree. It
// runs with 0 and 2.
void BM_ResonanceSuppressor(benchmark::State &state)
{
    auto suppressor = ResonanceSuppressor::create(kRate, static_cast<int>(state.range(0)));
    zolv::session::ResonanceSettings settings;
    settings.quality = static_cast<std::int32_t>(state.range(0));
    suppressor->configure(settings);
    runFrames(state, [&](float &left, float &right) { suppressor->process(left, right); });
}

void BM_FftForward(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    FftPlan plan;
    // Sizing the plan stays outside the loop, so only the transform itself is timed.
    plan.setSize(size);
    std::vector<std::complex<double>> input(size), output(size);
    for (std::size_t n = 0; n < size; ++n)
        input[n] = {std::sin(0.1 * double(n)), 0.0};
    for (auto _ : state) {
        fftForward(plan, input.data(), output.data());
        benchmark::DoNotOptimize(output.data());
    }
    // Counts points rather than transforms, which makes the items per second comparable across the
    // three sizes.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

} // namespace

// One iteration processes one second of audio, so a time of 10 ms corresponds to an x_realtime of
// 100. These registrations use real time, and the rate counters follow it.
BENCHMARK(BM_ProcessorDefaultDocument)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessorEnabledDefaults)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessorFourBands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModuleEnabledDefaults)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResonanceSuppressor)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FftForward)->Arg(512)->Arg(1024)->Arg(2048)->UseRealTime();

BENCHMARK_MAIN();
