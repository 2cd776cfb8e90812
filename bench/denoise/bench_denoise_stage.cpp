// The live denoise stage as the engine runs it: a session graph whose microphone channel carries
// one "denoise" effect, rendered in the engine's 2 ms (96-frame) and 5 ms (240-frame) blocks,
// beside RNNoise alone on the same frames (one state: the microphone's two channels are the same)
// and beside the same graph without the effect. All as times real time ("x_realtime"); the
// stage's cost against RNNoise alone is x_realtime(RNNoise) / x_realtime(graph with the stage),
// the graph's own share shows in the graph without it. Goal: at most 1.2.
#include "core/audio/denoise/denoise_constants.h"
#include "core/audio/denoise/rnnoise_adapter.h"
#include "core/session/graph/session_graph.h"

#include "tests/fixtures/noisy_speech.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace zolv::session;

namespace {

constexpr int kRate = 48000;
constexpr std::uint64_t kMicrophone = 1;

// Speech in white noise at 10 dB SNR, a whole number of library frames.
const std::vector<float> &monoMicrophone()
{
    static const std::vector<float> samples = [] {
        std::vector<float> mixture = zolv::testing::makeNoisySpeech(kRate, 2, 10.0, 5, 0.3).mixture;
        mixture.resize(mixture.size() / zolv::audio::kRnnoiseFrameSize * zolv::audio::kRnnoiseFrameSize);
        return mixture;
    }();
    return samples;
}

void reportRealTime(benchmark::State &state, std::int64_t framesPerIteration)
{
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) * double(framesPerIteration) / kRate, benchmark::Counter::kIsRate);
}

// The microphone into one channel, sent to one mix without output protection; the channel
// carries a denoise effect at full strength (no high band given back, no voice-adaptive strength)
// when `denoise` is set.
GraphSpec microphoneSession(bool denoise)
{
    GraphSpec description;
    description.sources = {{kMicrophone, true}};
    GraphChannel channel;
    channel.id = 11;
    channel.sourceIds = {kMicrophone};
    if (denoise) {
        EffectNodeSpec effect;
        effect.idHash = 101;
        effect.kind = EffectKind::Denoise;
        effect.denoise.strength = 1.0f;
        effect.denoise.mode = 0;
        effect.denoise.preserveNatural = false;
        effect.denoise.preserveHigh = false;
        channel.effects = {effect};
    }
    description.channels = {channel};
    GraphMix mix;
    mix.id = 21;
    mix.limiterEnabled = false;
    description.mixes = {mix};
    GraphSend send;
    send.id = 31;
    send.channelId = 11;
    send.mixId = 21;
    description.sends = {send};
    return description;
}

void BM_RnnoiseAlone(benchmark::State &state)
{
    auto runner = zolv::audio::RnnoiseRunner::create();
    zolv::audio::RnnoiseState *rnnoise = zolv::audio::allocateRnnoiseState();
    zolv::audio::initRnnoiseState(*rnnoise);
    std::vector<float> scaled;
    for (float x : monoMicrophone())
        scaled.push_back(x * zolv::audio::kRnnoiseInputScale);
    std::vector<float> output(zolv::audio::kRnnoiseFrameSize);
    std::size_t position = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner->processFrame(*rnnoise, output.data(), scaled.data() + position));
        position = (position + zolv::audio::kRnnoiseFrameSize) % scaled.size();
    }
    zolv::audio::freeRnnoiseState(rnnoise);
    reportRealTime(state, zolv::audio::kRnnoiseFrameSize);
}

// Argument 0: the block in frames; argument 1: whether the channel carries the denoise effect.
void BM_MicrophoneGraph(benchmark::State &state)
{
    const auto block = std::uint64_t(state.range(0));
    std::unique_ptr<SessionGraph> graph = SessionGraph::create(microphoneSession(state.range(1) != 0), kRate, block);
    if (!graph) {
        state.SkipWithError("the graph was refused");
        return;
    }
    // The microphone's blocks, interleaved, one after another around the material.
    const std::vector<float> &mono = monoMicrophone();
    std::vector<float> stereo(2 * mono.size());
    for (std::size_t n = 0; n < mono.size(); ++n)
        stereo[2 * n] = stereo[2 * n + 1] = mono[n];
    std::size_t position = 0;
    for (auto _ : state) {
        if (position + block > mono.size())
            position = 0;
        const SourceInput input{kMicrophone, stereo.data() + 2 * position, 1};
        graph->render(&input, 1, block, 0);
        benchmark::ClobberMemory();
        position += block;
    }
    reportRealTime(state, std::int64_t(block));
}

} // namespace

BENCHMARK(BM_RnnoiseAlone)->UseRealTime();
BENCHMARK(BM_MicrophoneGraph)->ArgNames({"block", "denoise"})->Args({96, 1})->Args({96, 0})->Args({240, 1})->Args({240, 0})->UseRealTime();

BENCHMARK_MAIN();
