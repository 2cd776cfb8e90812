/*
 * Turns one 48000 Hz pair at a time into its denoised pair in a fixed order: glide the strengths,
 * run the frame engine, give back part of the removed treble, apply the residual gate, then record
 * what was taken away. The removed signal is measured against the dry pair the engine has just
 * delayed, so those steps must follow the engine. Configure turns the settings into gains, and the
 * per-pair code glides towards them.
 */
#include "core/audio/denoise/denoise_core.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace zolv::audio {

namespace {

bool residualGateActive(const session::DenoiseSettings& settings) noexcept
{
    return settings.enabled && settings.residualAttenuationDb > 0.0f;
}

float finiteProbability(float p) noexcept
{
    return std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f;
}

} // namespace

DenoiseCore::DenoiseCore()
{
    runner_ = RnnoiseRunner::create();
    stateA_ = allocateRnnoiseState();
    stateB_ = allocateRnnoiseState();
    if (!stateA_ || !stateB_) {
        // The destructor does not run for a constructor that throws, so whichever raw state was
        // allocated is released here; runner_ is a smart pointer and cleans up by itself.
        freeRnnoiseState(stateA_);
        freeRnnoiseState(stateB_);
        throw std::bad_alloc();
    }
    initRnnoiseState(*stateA_);
    initRnnoiseState(*stateB_);
    primeRnnoiseOnce(*runner_, *stateA_);
    engine_.runner = runner_.get();
    engine_.stateA = stateA_;
    engine_.stateB = stateB_;
    engine_.active = true;
    settings_.enabled = false; // the first configure decides the residual holds
    configure(session::DenoiseSettings{});
    // Re-initialises both states, so nothing that priming left in state A reaches the audio.
    reset();
}

DenoiseCore::~DenoiseCore()
{
    freeRnnoiseState(stateA_);
    freeRnnoiseState(stateB_);
}

void DenoiseCore::configure(const session::DenoiseSettings& settings) noexcept
{
    const bool wasGating = residualGateActive(settings_);
    settings_ = settings;
    attenuationGain_ = std::pow(10.0f, -settings.residualAttenuationDb / 20.0f);
    // Strength 1 in mode 1 gives 0.7; with preserveNatural and a voice probability of 1, process
    // lowers that to 0.7 * 0.75 = 0.525.
    coreStrength_ = settings.strength * (settings.mode == 1 ? kDenoiseSingingStrength : 1.0f);
    // Switching the gate on starts with a full hold, so the residual is not lowered at once;
    // changing settings while it is already on keeps the running holds.
    if (!residualGateActive(settings))
        residualHold_ = {0, 0};
    else if (!wasGating)
        residualHold_ = {kDenoiseResidualHoldFrames, kDenoiseResidualHoldFrames};
}

void DenoiseCore::reset() noexcept
{
    initRnnoiseState(*stateA_);
    initRnnoiseState(*stateB_);
    clearDenoiseFrameEngine(engine_, kDenoiseWarmupEnd);
    strength_ = {};
    highBandWeight_ = 0.0f;
    highBandLowPass_ = {};
    removed_ = {};
    residualGain_ = {1.0f, 1.0f};
    residualHold_ = {kDenoiseResidualHoldFrames, kDenoiseResidualHoldFrames};
    processedFrames_ = 0;
}

DenoisePair DenoiseCore::process(DenoisePair input) noexcept
{
    const bool enabled = settings_.enabled;
    if (engine_.warmup >= static_cast<std::uint64_t>(kDenoiseLatencyFrames)) {
        for (int c = 0; c < 2; ++c) {
            float target = coreStrength_;
            if (settings_.preserveNatural)
                target *= 1.0f - kDenoisePreserveNaturalDepth * finiteProbability(engine_.voiceProbability[c]);
            strength_[c] += ((enabled ? target : 0.0f) - strength_[c]) * kDenoiseCoreSmoothing;
        }
    }

    DenoisePair out = input;
    runDenoiseFrameEngine(engine_, out[0], out[1], strength_[0], strength_[1]);
    if (processedFrames_ < static_cast<std::uint64_t>(kDenoiseLatencyFrames))
        ++processedFrames_;

    const DenoisePair& dry = engine_.dryOut;
    const float weightTarget = settings_.preserveHigh && enabled ? kDenoiseHighBandWeight : 0.0f;
    highBandWeight_ += (weightTarget - highBandWeight_) * kDenoiseCoreSmoothing;
    for (int c = 0; c < 2; ++c) {
        // The one-pole filter follows the lower part of the removed signal, so the difference is
        // its upper part, of which at most half returns.
        const float removedNow = dry[c] - out[c];
        highBandLowPass_[c] += (removedNow - highBandLowPass_[c]) * kDenoiseHighBandSplit;
        out[c] += (removedNow - highBandLowPass_[c]) * highBandWeight_;
        updateResidualGate(c, out[c]);
        // Taken after the gate, so dry minus removed equals the output; the rate adapter builds
        // its own output from this value.
        removed_[c] = dry[c] - out[c];
    }
    return out;
}

// Between words (voice probability below 0.1 for longer than the 300 ms hold) the residual falls
// towards the attenuation with about 200 ms and comes back within about 1 ms when speech returns.
void DenoiseCore::updateResidualGate(int channel, float& sample) noexcept
{
    float& gain = residualGain_[channel];
    std::int32_t& hold = residualHold_[channel];
    float target = 1.0f;
    if (!residualGateActive(settings_)) {
        if (hold > 0)
            --hold;
        if (gain == 1.0f)
            return;
    } else if (engine_.voiceProbability[channel] >= kDenoiseResidualVoiceThreshold) {
        hold = kDenoiseResidualHoldFrames;
    } else if (hold > 1) {
        --hold;
    } else {
        hold = 0;
        // At 12 dB the attenuation gain is about 0.251, so strength 0.5 gives a target of 1 -
        // 0.749 * 0.5, about 0.626.
        target = 1.0f + (attenuationGain_ - 1.0f) * settings_.strength;
    }
    gain += (target - gain) * (target > gain ? kDenoiseResidualRise : kDenoiseResidualFall);
    // Lands the glide on exactly 1, the value the early return of an inactive gate tests for.
    if (std::fabs(target - gain) < kDenoiseResidualSnap)
        gain = target;
    sample *= gain;
}

} // namespace zolv::audio
