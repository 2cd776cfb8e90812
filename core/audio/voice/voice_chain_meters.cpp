#include "core/audio/voice/voice_chain.h"

#include "core/audio/voice/voice_chain_constants.h"
#include "core/audio/voice/voice_dsp_limits.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

namespace {

float finiteOrZero(float x) noexcept
{
    return std::isfinite(x) ? x : 0.0f;
}

void addToMeter(StereoMeter& meter, std::array<double, 2>& squares, float left, float right) noexcept
{
    left = finiteOrZero(left);
    right = finiteOrZero(right);
    meter.peakLeft = std::max(meter.peakLeft, std::fabs(left));
    meter.peakRight = std::max(meter.peakRight, std::fabs(right));
    squares[0] += static_cast<double>(left) * left;
    squares[1] += static_cast<double>(right) * right;
}

void finishRms(StereoMeter& meter, const std::array<double, 2>& squares, double frames) noexcept
{
    meter.rmsLeft = static_cast<float>(std::sqrt(squares[0] / frames));
    meter.rmsRight = static_cast<float>(std::sqrt(squares[1] / frames));
}

// Positive dB of a gain reduction; a gain of 0 reads as 180 dB.
float reductionDb(float gain) noexcept
{
    return -20.0f * std::log10(std::max(kAmplitudeFloor, gain)) + 0.0f;
}

} // namespace

void VoiceChain::accumulateSourceMeters(int bus, const std::array<float, 2>& voice, const std::array<float, 2>& music,
                                        const std::array<float, 2>& system, const std::array<float, 2>& effects) noexcept
{
    VoiceChainMeterBlock& meter = meters_[bus];
    BlockSums& sums = sums_[bus];
    addToMeter(meter.sources[VoiceChainSourceMic], sums.sourceSquares[VoiceChainSourceMic], voice[0], voice[1]);
    addToMeter(meter.sources[VoiceChainSourceMusic], sums.sourceSquares[VoiceChainSourceMusic], music[0], music[1]);
    addToMeter(meter.sources[VoiceChainSourceSystem], sums.sourceSquares[VoiceChainSourceSystem], system[0], system[1]);
    addToMeter(meter.sources[VoiceChainSourceEffects], sums.sourceSquares[VoiceChainSourceEffects], effects[0],
               effects[1]);
}

void VoiceChain::meterOutputs(std::uint64_t i, float* outputs[kVoiceChainBusCount]) noexcept
{
    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        float left = 0.0f, right = 0.0f; // a missing bus-3 buffer counts as silence
        if (outputs[b]) {
            left = outputs[b][2 * i];
            right = outputs[b][2 * i + 1];
            addToMeter(meters_[b].output, sums_[b].outputSquares, left, right);
        }

        // True peak: each of the four polyphase branches over the last 33 outputs, tap k on the
        // output k frames back, summed in double; the eight sums run side by side.
        VoiceChainBusState& state = buses_[b];
        const std::uint64_t pos = state.truePeakRingPos;
        state.truePeakRing[pos] = state.truePeakRing[pos + kInterpolatorTaps] = {left, right};
        const std::array<float, 2>* newest = &state.truePeakRing[pos + kInterpolatorTaps];
        double sums[2 * kOversampling] = {}; // branch p, channel c at 2p + c
        for (int k = 0; k < kInterpolatorTaps; ++k) {
            const double x[2] = {newest[-k][0], newest[-k][1]};
            const double* taps = truePeakTaps_[k].data();
            for (int lane = 0; lane < 2 * kOversampling; ++lane)
                sums[lane] += taps[lane] * x[lane & 1];
        }
        std::array<float, 2>& truePeak = meters_[b].truePeak;
        for (int lane = 0; lane < 2 * kOversampling; ++lane)
            truePeak[lane & 1] = std::max(truePeak[lane & 1], static_cast<float>(std::fabs(sums[lane])));
        state.truePeakRingPos = pos + 1 == kInterpolatorTaps ? 0 : pos + 1;

        if (i < kVoiceChainCaptureFrames) {
            captures_[b].output[2 * i] = left;
            captures_[b].output[2 * i + 1] = right;
        }
    }
}

void VoiceChain::finishMeters(std::uint64_t frames) noexcept
{
    const double count = static_cast<double>(frames);
    if (!settings_.bus2OwnSettings)
        sums_[kVoiceChainAppInputBus].lowestCompressorGain = sums_[kVoiceChainLiveBus].lowestCompressorGain;

    for (int b = 0; b < kVoiceChainBusCount; ++b) {
        VoiceChainMeterBlock& meter = meters_[b];
        const BlockSums& sums = sums_[b];
        VoiceChannelStrip& strip = buses_[b].strip;
        for (int source = 0; source < kVoiceChainSourceCount; ++source)
            finishRms(meter.sources[source], sums.sourceSquares[source], count);
        finishRms(meter.output, sums.outputSquares, count);
        finishStripMeters(strip, frames);
        meter.modules = strip.meters;
        meter.compressorReductionDb = reductionDb(sums.lowestCompressorGain);
        meter.limiterReductionDb = reductionDb(sums.lowestLimiterGain);
        meter.duckReductionDb =
            static_cast<float>(-20.0 * std::log10(std::max(static_cast<double>(kAmplitudeFloor), buses_[b].duck.gain)) + 0.0);
        for (int band = 0; band < session::kEqualizerBandCount; ++band)
            meter.eqDynamicDb[band] = strip.equaliser.bands[band].dynamicOffsetDb;
        meter.gateReductionDb = meter.modules[StripModuleGate].gainReductionDb;
        meter.deessReductionDb = meter.modules[StripModuleDeesser].gainReductionDb;
        meter.denoiseSpeechProbability = strip.meanVoiceProbability;
    }

    const VoiceChainMeterBlock& live = meters_[kVoiceChainLiveBus];
    if (!settings_.bus2OwnSettings) {
        VoiceChainMeterBlock& bus2 = meters_[kVoiceChainAppInputBus];
        bus2.modules = live.modules;
        bus2.eqDynamicDb = live.eqDynamicDb;
        bus2.gateReductionDb = live.gateReductionDb;
        bus2.deessReductionDb = live.deessReductionDb;
    }
    if (!settings_.bus3OwnSettings) {
        VoiceChainMeterBlock& bus3 = meters_[kVoiceChainCopyBus];
        bus3.sources = live.sources;
        bus3.compressorReductionDb = live.compressorReductionDb;
        bus3.limiterReductionDb = live.limiterReductionDb;
    }
}

} // namespace zolv::audio
