#include "core/audio/voice/voice_chain.h"

#include "core/audio/denoise/denoise_constants.h"
#include "core/audio/voice/voice_chain_constants.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <new>

namespace zolv::audio {

VoiceChain::VoiceChain(std::int32_t sampleRate)
{
    session::initVoiceChainDefaults(settings_);
    sampleRate_ = std::clamp(sampleRate, kVoiceChainMinSampleRate, kVoiceChainMaxSampleRate);
    smoothing_ = smoothingFraction(static_cast<float>(sampleRate_));
    designOversamplingFilters(filters_);
    for (int k = 0; k < kInterpolatorTaps; ++k)
        for (int p = 0; p < kOversampling; ++p)
            truePeakTaps_[k][p].fill(filters_.polyphase[p][k]);

    // The four strips run on this chain's thread, so they share one runner. A failed allocation
    // throws; whatever was allocated is released by the members' destructors.
    buses_ = std::make_unique<VoiceChainBusState[]>(kVoiceChainBusCount);
    stripChunks_ = std::make_unique<StripChunk[]>(kVoiceChainBusCount);
    mixScratch_ = std::make_unique<MixScratch>();
    runner_ = RnnoiseRunner::create();
    // The RNNoise states alone may be refused: the chain then runs without denoising on every bus
    // (a strip without states never turns it on) and says so through denoisePrepared.
    try {
        for (int b = 0; b < kVoiceChainBusCount; ++b)
            buses_[b].strip.allocateDenoise(runner_.get());
        denoisePrepared_ = true;
    } catch (const std::bad_alloc&) {
        for (int b = 0; b < kVoiceChainBusCount; ++b)
            buses_[b].strip.freeDenoise();
        denoisePrepared_ = false;
    }
    // Every bus denoises the one microphone: while their engines stay in step, the other buses
    // take the monitor's library answers instead of computing them again (see resetStrip).
    for (int b = kVoiceChainMonitorBus + 1; b < kVoiceChainBusCount; ++b)
        buses_[b].strip.denoise.leader = &buses_[kVoiceChainMonitorBus].strip.denoise;

    applySettings(settings_);
    reset();
}

VoiceChain::~VoiceChain() = default;

const session::MixTargetSettings& VoiceChain::effectiveTarget(int bus) const noexcept
{
    switch (bus) {
    case kVoiceChainMonitorBus:
        return settings_.monitor;
    case kVoiceChainAppInputBus:
        return settings_.bus2OwnSettings ? settings_.bus2Target : settings_.live;
    case kVoiceChainCopyBus:
        return settings_.bus3OwnSettings ? settings_.bus3Target : settings_.live;
    default:
        return settings_.live;
    }
}

const VoiceChainBusState& VoiceChain::bus(int index) const noexcept
{
    if (index == kVoiceChainLiveBus)
        catchUpLiveStrip();
    return buses_[index];
}

bool VoiceChain::stripsCanShare() const noexcept
{
    const session::MixTargetSettings& monitor = effectiveTarget(kVoiceChainMonitorBus);
    const session::MixTargetSettings& live = effectiveTarget(kVoiceChainLiveBus);
    return settings_.sidechainAudition == 0 && monitor.micMuted == live.micMuted && monitor.muted == live.muted
        && monitor.voice == live.voice;
}

VoiceChannelStrip& VoiceChain::runningStrip(int bus) const noexcept
{
    return buses_[bus == kVoiceChainLiveBus && liveStripFollows_ ? kVoiceChainMonitorBus : bus].strip;
}

void VoiceChain::completeHeldDenoiseFrames() noexcept
{
    for (int b = 0; b < kVoiceChainBusCount; ++b)
        completeHeldDenoiseFrame(buses_[b].strip);
}

// The live strip's storage is the chain's working memory, not part of what it reports: bringing
// it up to date changes no result, so a const read may do it.
void VoiceChain::catchUpLiveStrip() const noexcept
{
    if (liveStripFollows_)
        copyStripState(buses_[kVoiceChainLiveBus].strip, buses_[kVoiceChainMonitorBus].strip);
}

void VoiceChain::stopStripSharing() noexcept
{
    catchUpLiveStrip();
    liveStripFollows_ = false;
}

std::int32_t VoiceChain::channelLatencyFrames(std::uint8_t bus) const noexcept
{
    if (bus >= kVoiceChainBusCount)
        return 0;
    const VoiceChainBusState& state = buses_[bus];
    std::int32_t latency = runningStrip(bus).denoise.active ? kDenoiseLatencyFrames : 0;
    if (state.truePeakLimiter.enabled)
        latency += truePeakLimiterLatency(state.truePeakLimiter);
    return latency;
}

std::int32_t VoiceChain::latencyFrames() const noexcept
{
    const std::int32_t audition = settings_.sidechainAudition;
    if (audition != 0) {
        // The tap passes bus 0's limiter; the live bus's tap is one frame old.
        const int audited = (audition - 1) % 2;
        std::int32_t latency = runningStrip(audited).denoise.active ? kDenoiseLatencyFrames : 0;
        if (audited == kVoiceChainLiveBus)
            latency += 1;
        const TruePeakLimiterState& limiter = buses_[kVoiceChainMonitorBus].truePeakLimiter;
        if (limiter.enabled)
            latency += truePeakLimiterLatency(limiter);
        return latency;
    }
    return channelLatencyFrames(settings_.previewLive ? kVoiceChainLiveBus : kVoiceChainMonitorBus);
}

} // namespace zolv::audio
