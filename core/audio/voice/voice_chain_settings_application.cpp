#include "core/audio/voice/voice_chain.h"

#include "core/audio/voice/voice_chain_constants.h"
#include "core/audio/voice/voice_dsp_math.h"
#include "core/session/settings/mix_settings_normalisation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

// One-pole fraction per frame of a time constant: 1 - exp(-1 / (fs x ms x 0.001)).
float perFrameFraction(float milliseconds, float sampleRate) noexcept
{
    return 1.0f - std::exp(-1.0f / (sampleRate * milliseconds * 0.001f));
}

// The true-peak lookahead in oversampled samples: 4 x the lookahead in frames, rounded half away
// from zero.
std::int32_t oversampledLookahead(const session::VoiceChainSettings& voice, float sampleRate) noexcept
{
    return kOversampling * static_cast<std::int32_t>(std::lround(voice.limiterLookaheadMs * 0.001f * sampleRate));
}

bool anySourceMuteEngaged(const session::MixTargetSettings& now, const session::MixTargetSettings& before) noexcept
{
    return (now.musicMuted && !before.musicMuted) || (now.systemMuted && !before.systemMuted)
        || (now.effectsMuted && !before.effectsMuted);
}

void setDuckCoefficients(DuckEnvelope& duck, const session::MixTargetSettings& target, float fs) noexcept
{
    duck.threshold = dbToAmplitude(target.duckThresholdDb);
    duck.duckGain = dbToAmplitude(target.duckAttenuationDb);
    duck.fallCoeff = perFrameFraction(target.duckAttackMs, fs);
    duck.riseCoeff = perFrameFraction(target.duckReleaseMs, fs);
    duck.holdFrames = fs * target.duckHoldMs * 0.001f;
    duck.dcCoeff = cornerCoefficient(target.duckSidechainHPHz, fs);
    duck.powerCoeff = 1.0f - std::exp(-1.0f / (fs * kVoiceChainDuckPowerSeconds));
}

} // namespace

// A strip reset alone puts its denoise engine out of step with the others: it no longer follows
// the monitor's, and a reset monitor strip leads none. Resets of all strips together put them back
// in step (reset and a newly engaged global mute).
void VoiceChain::resetStrip(int bus) noexcept
{
    if (bus == kVoiceChainMonitorBus || bus == kVoiceChainLiveBus)
        stopStripSharing();
    buses_[bus].strip.reset(effectiveTarget(bus).voice, sampleRate_);
    for (int b = 0; b < kVoiceChainBusCount; ++b)
        if (bus == kVoiceChainMonitorBus || b == bus)
            buses_[b].strip.denoise.following = false;
}

void VoiceChain::clearBusDynamics(int bus) noexcept
{
    VoiceChainBusState& state = buses_[bus];
    clearTruePeakLimiter(state.truePeakLimiter);
    clearTruePeakLimiter(state.derivedTruePeakLimiter);
    clearDuckEnvelope(state.duck);
    state.truePeakRing.fill({});
}

void VoiceChain::clearBus(int bus) noexcept
{
    meters_[bus] = VoiceChainMeterBlock{};
    clearVoiceChainCapture(captures_[bus]);
    clearBusDynamics(bus);
}

void VoiceChain::applySettings(const session::MixSettings& settings) noexcept
{
    const bool globalMuteEngaged =
        (settings.micMuted && !settings_.micMuted) || (settings.emergency && !settings_.emergency);
    const std::int32_t oldAudition = settings_.sidechainAudition;
    std::array<session::MixTargetSettings, kVoiceChainBusCount> before;
    for (int b = 0; b < kVoiceChainBusCount; ++b)
        before[b] = effectiveTarget(b);

    settings_ = settings;
    settings_.sidechainAudition = std::clamp(settings_.sidechainAudition, 0, kVoiceChainMaxAudition);
    if (settings_.micMuted || settings_.emergency)
        settings_.sidechainAudition = 0;
    session::normaliseMixTargetSettings(settings_.monitor, sampleRate_);
    session::normaliseMixTargetSettings(settings_.live, sampleRate_);
    session::normaliseMixTargetSettings(settings_.bus2Target, sampleRate_);
    session::normaliseMixTargetSettings(settings_.bus3Target, sampleRate_);
    settings_.bus2Target.system = 0.0f; // bus 2 never carries system playback
    if (!stripsCanShare())
        stopStripSharing();

    const float fs = static_cast<float>(sampleRate_);
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        const session::MixTargetSettings& now = effectiveTarget(b);
        const session::VoiceChainSettings& voice = now.voice;
        VoiceChainBusState& state = buses_[b];
        updateStripCoefficients(state.strip, voice, sampleRate_);
        setDuckCoefficients(state.duck, now, fs);
        state.ceilingTarget = dbToAmplitude(voice.limiterCeilingDb);
        state.limiterRelease = perFrameFraction(voice.limiterReleaseMs, fs);

        // Arming a true-peak limiter puts its delay into the path; switching it off does not
        // disarm it (the delayed frames pass without gain until reset).
        const std::int32_t lookahead = oversampledLookahead(voice, fs);
        if (voice.limiter && voice.limiterTruePeak) {
            for (TruePeakLimiterState* limiter : {&state.truePeakLimiter, &state.derivedTruePeakLimiter})
                if (!limiter->enabled || limiter->lookahead != lookahead)
                    enableTruePeakLimiter(*limiter, lookahead);
        }

        if (now.micMuted && !before[b].micMuted) {
            resetStrip(b);
            clearBus(b);
        } else if (anySourceMuteEngaged(now, before[b])) {
            clearBus(b);
        }
        if (now.muted && !before[b].muted) {
            resetStrip(b);
            clearBusDynamics(b);
        }
    }

    // A new audition, or the audited bus's microphone muted under a running one, starts the
    // monitor's limiter and duck afresh and empties its capture.
    const std::int32_t audition = settings_.sidechainAudition;
    bool restartMonitor = audition != oldAudition;
    if (!restartMonitor && audition != 0) {
        const int audited = (audition - 1) % 2;
        restartMonitor = effectiveTarget(audited).micMuted && !before[audited].micMuted;
    }
    if (restartMonitor) {
        clearBusDynamics(kVoiceChainMonitorBus);
        clearVoiceChainCapture(captures_[kVoiceChainMonitorBus]);
    }

    if (globalMuteEngaged) {
        for (int b = 0; b < kVoiceChainBusCount; ++b) {
            buses_[b].strip.reset(effectiveTarget(b).voice, sampleRate_);
            buses_[b].strip.denoise.following = b != kVoiceChainMonitorBus;
            clearBusDynamics(b);
        }
        meters_ = {};
        for (VoiceChainCapture& capture : captures_)
            clearVoiceChainCapture(capture);
    }
}

void VoiceChain::reset() noexcept
{
    meters_ = {};
    for (VoiceChainCapture& capture : captures_)
        clearVoiceChainCapture(capture);
    settings_.sidechainAudition = 0;
    const float fs = static_cast<float>(sampleRate_);
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        const session::VoiceChainSettings& voice = effectiveTarget(b).voice;
        VoiceChainBusState& state = buses_[b];
        VoiceChannelStrip& strip = state.strip;
        strip.reset(voice, sampleRate_);
        strip.denoise.following = b != kVoiceChainMonitorBus;

        // Levels rise from silence with the 8 ms smoothing.
        state.smoothedMic = state.smoothedMusic = state.smoothedSystem = 0.0f;
        state.smoothedEffects = state.smoothedMaster = 0.0f;

        // Exactly what the settings switch on is in the path from here on.
        strip.denoise.active = voice.enabled && voice.denoise && strip.hasDenoise();
        const bool truePeak = voice.limiter && voice.limiterTruePeak;
        const std::int32_t lookahead = oversampledLookahead(voice, fs);
        for (TruePeakLimiterState* limiter : {&state.truePeakLimiter, &state.derivedTruePeakLimiter}) {
            limiter->enabled = truePeak;
            limiter->lookahead = std::clamp(lookahead, 0, kMaxLimiterLookahead);
        }
        clearBusDynamics(b);
        state.peakLimiterGain = state.derivedPeakLimiterGain = 1.0f;
        state.ceiling = state.ceilingTarget;

        // The strip's reset already started every filter section at its target.
        strip.snapSmoothing(voice);
    }
    // Reset and snapped from equal settings, the two strips are equal from here on.
    liveStripFollows_ = stripsCanShare();
}

} // namespace zolv::audio
