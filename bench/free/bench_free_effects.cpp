// Cost of each free effect kernel on a stereo 48 kHz stream, reported as times real time
// ("x_realtime": seconds of audio processed per second of processing).
#include "effects/free/free_equalizer8.h"
#include "effects/free/free_input_stage.h"
#include "effects/free/free_stereo_position.h"
#include "effects/free/free_voice_delay.h"
#include "effects/free/module_adapter.h"

#include "bench/stereo_frames.h"

#include <benchmark/benchmark.h>

using namespace zolv::freefx;

namespace {

using zolv::bench::inputBlock;
using zolv::bench::kBlockFrames;
using zolv::bench::kRate;
using zolv::bench::reportRealTime;

// Drives any kernel that has processFrame on two float references. The kernel is taken by
// reference and is not reset here, so its filter and delay state runs on from frame to frame;
// callers configure and reset it first.
template <typename Kernel>
void runKernel(benchmark::State &state, Kernel &kernel)
{
    zolv::bench::runFrames(state, [&](float &left, float &right) { kernel.processFrame(left, right); });
}

// All eight bands in use, two of them 48 dB/oct cuts: the heaviest steady design.
FreeEqualizer8Settings busyEqualizer()
{
    FreeEqualizer8Settings settings;
    // One frequency per band: the loop below indexes this array up to kEqualizerBandCount, so a
    // larger band count needs more entries here.
    const double frequencies[] = {40, 140, 300, 800, 1800, 3200, 6500, 16000};
    for (int b = 0; b < kEqualizerBandCount; ++b) {
        settings.bands[b].enabled = true;
        settings.bands[b].frequency = frequencies[b];
        // Odd bands get 3.0 and even bands -2.0, so no band is left at zero gain.
        settings.bands[b].gain = b % 2 ? 3.0 : -2.0;
    }
    // The outermost bands, at 40 and 16000, become the two steep cuts, overriding what the loop
    // left as their type and slope.
    settings.bands[0].type = 3;
    settings.bands[0].slope = 48;
    settings.bands[7].type = 4;
    settings.bands[7].slope = 48;
    return settings;
}

void BM_FreeEqualizer8(benchmark::State &state)
{
    FreeEqualizer8 equalizer(kRate);
    equalizer.configure(busyEqualizer());
    equalizer.reset();
    runKernel(state, equalizer);
}
BENCHMARK(BM_FreeEqualizer8);

// A change every block keeps the equaliser crossfading between two banks.
void BM_FreeEqualizer8Crossfading(benchmark::State &state)
{
    FreeEqualizer8 equalizer(kRate);
    FreeEqualizer8Settings settings = busyEqualizer();
    equalizer.configure(settings);
    equalizer.reset();
    const auto &block = inputBlock();
    int round = 0;
    for (auto _ : state) {
        // The gain differs from the one before in every round, including the first: it starts at
        // 3.0 from busyEqualizer(), then goes to -6.0, 6.0, -6.0 and so on. A repeated value would
        // give configure() nothing to fade to.
        settings.bands[3].gain = (round++ % 2) ? 6.0 : -6.0;
        // Reconfiguring happens inside the timed loop, so its cost is spread over one block of
        // frames.
        equalizer.configure(settings);
        for (const auto &input : block) {
            // The kernel writes its result into its arguments, so it gets copies and the shared
            // input block stays unchanged.
            float left = input[0], right = input[1];
            equalizer.processFrame(left, right);
            benchmark::DoNotOptimize(left);
        }
    }
    reportRealTime(state);
}
BENCHMARK(BM_FreeEqualizer8Crossfading);

void BM_FreeInputStage(benchmark::State &state)
{
    FreeInputStage input(kRate);
    // The settings are given by position, so reordering the fields of that struct would change
    // what is measured here.
    input.configure({true, true, 6.0f, 120.0f, 24});
    input.reset();
    runKernel(state, input);
}
BENCHMARK(BM_FreeInputStage);

void BM_FreeStereoPosition(benchmark::State &state)
{
    FreeStereoPosition position(kRate);
    FreeStereoPositionSettings settings;
    settings.stereo.width = 1.4f;
    settings.panMode = 1;
    settings.position = 0.3f;
    position.configure(settings);
    position.reset();
    runKernel(state, position);
}
BENCHMARK(BM_FreeStereoPosition);

void BM_FreeVoiceDelay(benchmark::State &state)
{
    FreeVoiceDelay delay(kRate);
    FreeVoiceDelaySettings settings;
    settings.enabled = true;
    settings.mode = 2;
    settings.feedback = 0.6f;
    settings.wet = 0.4f;
    delay.configure(settings);
    delay.reset();
    runKernel(state, delay);
}
BENCHMARK(BM_FreeVoiceDelay);

// The equaliser behind the module adapter, with two parameter events in every block.
void BM_FreeEqualizer8Adapter(benchmark::State &state)
{
    ModuleAdapter adapter(static_cast<std::uint32_t>(FreeEffectType::Equalizer8));
    QByteArray error;
    adapter.prepare({kRate, 2, kBlockFrames}, error);
    std::vector<float> input(2 * kBlockFrames), output(2 * kBlockFrames);
    for (int n = 0; n < kBlockFrames; ++n) {
        // The adapter takes interleaved stereo: frame n lies at 2n and 2n + 1, hence buffers of
        // twice the frame count.
        input[2 * n] = inputBlock()[n][0];
        input[2 * n + 1] = inputBlock()[n][1];
    }
    zolv::modules::ModuleBlock block;
    // The block only borrows both buffers, so the vectors must not be resized while it is in use.
    block.input = input.data();
    block.output = output.data();
    block.frames = block.capacity = kBlockFrames;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        // Both values change sign with each block: sequence 1 sends 4.0 and -2.0, sequence 2 sends
        // -4.0 and 2.0, so no event repeats the value before it.
        const zolv::session::ParameterEvent events[] = {
            {103, 100, (sequence % 2) ? 4.0 : -4.0, sequence}, {133, 300, (sequence % 2) ? -2.0 : 2.0, sequence}};
        adapter.process(block, events, 2);
        // The position advances by a block each time, so the adapter sees one continuous stream
        // although the same input is replayed.
        block.position += kBlockFrames;
        benchmark::DoNotOptimize(output.data());
    }
    reportRealTime(state);
}
BENCHMARK(BM_FreeEqualizer8Adapter);

} // namespace

BENCHMARK_MAIN();
