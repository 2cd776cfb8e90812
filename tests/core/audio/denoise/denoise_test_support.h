/*
 * Shared helpers for denoise tests: they build processors and RNNoise states, feed signals through
 * them sample by sample or in whole frames, and measure the result. A typical path takes a signal
 * from fixture, a processor from makeProcessor, and collects a Run from process, whose vectors the
 * comparison helpers then examine. Processors and states keep their history between calls, so a
 * test that needs a fresh start must make a new one.
 */
#pragma once

#include "core/audio/denoise/denoise_constants.h"
#include "core/audio/denoise/denoise_processor.h"
#include "core/audio/denoise/rnnoise_adapter.h"
#include "fixtures/noisy_speech.h"

#include <QtGlobal>

#include <cstring>
#include <map>
#include <tuple>

#include <cmath>
#include <memory>
#include <vector>

namespace zolv::testing {

// An initialised RNNoise state that frees itself.
struct OwnedRnnoiseState {
    // Member initialisers run before the constructor body, so the state is allocated by the time
    // it is initialised.
    audio::RnnoiseState* state = audio::allocateRnnoiseState();
    OwnedRnnoiseState() { audio::initRnnoiseState(*state); }
    ~OwnedRnnoiseState() { audio::freeRnnoiseState(state); }
    // A copy would hold the same pointer, and the state would be freed twice.
    OwnedRnnoiseState(const OwnedRnnoiseState&) = delete;
    OwnedRnnoiseState& operator=(const OwnedRnnoiseState&) = delete;
    audio::RnnoiseState& operator*() { return *state; }
};

// Runs whole frames of `input` (16-bit scale) through a state; the output has the same length.
inline std::vector<float> runFrames(audio::RnnoiseRunner& runner, audio::RnnoiseState& state,
                                    const std::vector<float>& input, std::vector<float>* probabilities = nullptr)
{
    // Samples after the last whole frame stay 0. With a frame size of 480, an input of 1000 is
    // processed up to 960 and the final 40 outputs are zero.
    std::vector<float> output(input.size(), 0.0f);
    for (std::size_t start = 0; start + audio::kRnnoiseFrameSize <= input.size(); start += audio::kRnnoiseFrameSize) {
        const float p = runner.processFrame(state, output.data() + start, input.data() + start);
        if (probabilities)
            probabilities->push_back(p);
    }
    return output;
}


struct Run {
    std::vector<float> left, right;       // output
    std::vector<float> dryLeft, dryRight; // aligned dry pair returned per frame
    std::vector<float> probability;
};

// Feeds the two channels (plus `tail` frames of silence) through the processor.
inline Run process(audio::DenoiseProcessor& processor, const std::vector<float>& left, const std::vector<float>& right,
            std::size_t tail = 0)
{
    Run run;
    // The left channel sets the length: a shorter right one is padded with silence, a longer one
    // is cut off.
    const std::size_t frames = left.size() + tail;
    for (std::size_t n = 0; n < frames; ++n) {
        // Local copies, because processFrame overwrites both with the output, while the dry pair
        // comes back as its return value.
        float l = n < left.size() ? left[n] : 0.0f;
        float r = n < right.size() ? right[n] : 0.0f;
        const audio::DenoisePair dry = processor.processFrame(l, r);
        run.left.push_back(l);
        run.right.push_back(r);
        run.dryLeft.push_back(dry[0]);
        run.dryRight.push_back(dry[1]);
        // Read after each processed frame, so that index n matches the same index in the other
        // vectors.
        run.probability.push_back(processor.voiceProbability());
    }
    return run;
}

inline Run processMono(audio::DenoiseProcessor& processor, const std::vector<float>& signal, std::size_t tail = 0)
{
    return process(processor, signal, signal, tail);
}

inline std::unique_ptr<audio::DenoiseProcessor> makeProcessor(int rate, session::DenoiseSettings settings = {})
{
    // Either a null pointer or a code other than CreateOk ends the test program through qFatal, so
    // callers need no null check.
    int code = -1;
    auto processor = audio::DenoiseProcessor::create(settings, rate, &code);
    if (!processor || code != audio::DenoiseProcessor::CreateOk)
        qFatal("denoise processor creation failed with code %d", code);
    return processor;
}

// Speech at 5 dB SNR, built once per shape; the test cases of one executable share them.
inline const NoisySpeech& fixture(int rate, int words, double noiseCutoffHz = 0.0, double pauseSeconds = 0.6)
{
    // The key holds every parameter; the 5.0 dB and the 1 passed below are constants, and would
    // have to join the key if they became parameters. Doubles are compared exactly.
    static std::map<std::tuple<int, int, double, double>, NoisySpeech> cache;
    const auto key = std::make_tuple(rate, words, noiseCutoffHz, pauseSeconds);
    auto found = cache.find(key);
    if (found == cache.end())
        found = cache.emplace(key, makeNoisySpeech(rate, words, 5.0, 1, pauseSeconds, noiseCutoffHz)).first;
    // std::map never moves its elements, so references handed out earlier stay valid as more
    // shapes are added.
    return found->second;
}

inline bool sameBytes(const std::vector<float>& a, const std::vector<float>& b)
{
    // Stricter than ==: 0.0 and -0.0 differ here, while NaNs with equal bits match. The sizes are
    // compared first, so memcmp never reads past the shorter vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Least-squares mixing factor k of out = dry + k (denoised - dry) over a stretch.
inline double impliedStrength(const std::vector<float>& out, const std::vector<float>& dry,
                       const std::vector<float>& denoised, std::array<std::size_t, 2> stretch)
{
    // Minimising the squared error gives k = sum((out - dry) * removed) / sum(removed * removed).
    // With dry 1, denoised 0 and out 0.25, that is 0.75 / 1 = 0.75. The stretch is half-open, must
    // lie inside all three vectors, and needs denoised to differ from dry somewhere, or the
    // division is 0 / 0.
    double cross = 0.0, energy = 0.0;
    for (std::size_t n = stretch[0]; n < stretch[1]; ++n) {
        const double removed = double(denoised[n]) - dry[n];
        cross += (double(out[n]) - dry[n]) * removed;
        energy += removed * removed;
    }
    return cross / energy;
}

// Moves both ends and keeps the length, for instance to follow a delayed output: {100, 200} by 480
// becomes {580, 680}.
inline std::array<std::size_t, 2> shifted(std::array<std::size_t, 2> stretch, std::size_t by)
{
    return {stretch[0] + by, stretch[1] + by};
}


} // namespace zolv::testing
