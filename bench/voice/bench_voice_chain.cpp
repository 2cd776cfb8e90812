// The whole voice chain on a mono microphone at 48 kHz, with and without denoising, and RNNoise
// alone on the same audio, reported as times real time ("x_realtime": seconds of audio processed
// per second of processing). The chain with denoising should cost little more than RNNoise alone:
// each strip runs one RNNoise state for its two identical channels.
#include "core/audio/denoise/rnnoise_adapter.h"
#include "core/audio/voice/voice_chain.h"

#include "bench/stereo_frames.h"
#include "tests/fixtures/noisy_speech.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace zolv::audio;

namespace {

using zolv::bench::kBlockFrames;
using zolv::bench::kRate;
using zolv::bench::reportRealTime;

// Two seconds of speech in white noise at 10 dB SNR, a whole number of blocks.
const std::vector<float>& monoMicrophone()
{
    static const std::vector<float> samples = [] {
        std::vector<float> mixture = zolv::testing::makeNoisySpeech(kRate, 2, 10.0, 5, 0.3).mixture;
        mixture.resize(mixture.size() / kBlockFrames * kBlockFrames);
        return mixture;
    }();
    return samples;
}

void BM_RnnoiseAlone(benchmark::State& state)
{
    auto runner = RnnoiseRunner::create();
    RnnoiseState* rnnoise = allocateRnnoiseState();
    initRnnoiseState(*rnnoise);
    std::vector<float> scaled;
    for (float x : monoMicrophone())
        scaled.push_back(x * kRnnoiseInputScale);
    std::vector<float> output(kRnnoiseFrameSize);
    std::size_t position = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner->processFrame(*rnnoise, output.data(), scaled.data() + position));
        position = (position + kRnnoiseFrameSize) % scaled.size();
    }
    freeRnnoiseState(rnnoise);
    reportRealTime(state, kRnnoiseFrameSize);
}

// Default voice settings on every bus (gate, equaliser, compressor, de-esser, reverb, limiter),
// the microphone open, denoising on the monitor and live buses when the argument is 1.
void BM_VoiceChain(benchmark::State& state)
{
    zolv::session::MixSettings settings;
    settings.micMuted = false;
    settings.emergency = false;
    settings.monitor.voice.denoise = settings.live.voice.denoise = state.range(0) != 0;
    auto chain = std::make_unique<VoiceChain>(kRate);
    chain->applySettings(settings);
    chain->reset();

    const std::vector<float>& mono = monoMicrophone();
    std::vector<float> microphone(2 * mono.size());
    for (std::size_t n = 0; n < mono.size(); ++n)
        microphone[2 * n] = microphone[2 * n + 1] = mono[n];
    std::vector<float> bus0(2 * kBlockFrames), bus1(bus0.size()), bus2(bus0.size()), dry(bus0.size()),
        bus3(bus0.size());
    std::size_t position = 0;
    for (auto _ : state) {
        VoiceChainInputs inputs;
        inputs.mic = microphone.data() + 2 * position;
        chain->process(inputs, bus0.data(), bus1.data(), bus2.data(), dry.data(), kBlockFrames, bus3.data());
        benchmark::DoNotOptimize(bus1.data());
        position = (position + kBlockFrames) % mono.size();
    }
    reportRealTime(state);
}

// The chain without denoising, timed alone, on blocks that each follow a library frame run on a
// state of its own: what the chain's own work costs once the library has passed through the
// caches, beside BM_VoiceChain/denoise:0, where the chain's memory stays warm.
void BM_VoiceChainAfterLibraryFrame(benchmark::State& state)
{
    zolv::session::MixSettings settings;
    settings.micMuted = false;
    settings.emergency = false;
    auto chain = std::make_unique<VoiceChain>(kRate);
    chain->applySettings(settings);
    chain->reset();
    auto runner = RnnoiseRunner::create();
    RnnoiseState* rnnoise = allocateRnnoiseState();
    initRnnoiseState(*rnnoise);

    const std::vector<float>& mono = monoMicrophone();
    std::vector<float> microphone(2 * mono.size());
    std::vector<float> scaled(mono.size());
    for (std::size_t n = 0; n < mono.size(); ++n) {
        microphone[2 * n] = microphone[2 * n + 1] = mono[n];
        scaled[n] = mono[n] * kRnnoiseInputScale;
    }
    std::vector<float> bus0(2 * kBlockFrames), bus1(bus0.size()), bus2(bus0.size()), dry(bus0.size()),
        bus3(bus0.size());
    std::vector<float> denoised(kRnnoiseFrameSize);
    std::size_t position = 0;
    std::size_t libraryPosition = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner->processFrame(*rnnoise, denoised.data(), scaled.data() + libraryPosition));
        libraryPosition = (libraryPosition + kRnnoiseFrameSize) % scaled.size();
        VoiceChainInputs inputs;
        inputs.mic = microphone.data() + 2 * position;
        const auto start = std::chrono::steady_clock::now();
        chain->process(inputs, bus0.data(), bus1.data(), bus2.data(), dry.data(), kBlockFrames, bus3.data());
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bus1.data());
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        position = (position + kBlockFrames) % mono.size();
    }
    freeRnnoiseState(rnnoise);
    reportRealTime(state);
}

} // namespace

BENCHMARK(BM_RnnoiseAlone)->UseRealTime();
BENCHMARK(BM_VoiceChain)->ArgName("denoise")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_VoiceChainAfterLibraryFrame)->UseManualTime();

BENCHMARK_MAIN();
