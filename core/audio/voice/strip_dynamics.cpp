#include "core/audio/voice/strip_dynamics.h"

#include "core/audio/voice/dynamics_curves.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zolv::audio {

using session::VoiceChainSettings;

namespace {

// Derives the bound again when either setting changed (or is NaN).
template <typename Derive>
float levelBound(LevelBound& bound, float db, float widthDb, Derive derive) noexcept
{
    if (db != bound.fromDb || widthDb != bound.fromWidthDb) {
        bound.amplitude = derive();
        bound.fromDb = db;
        bound.fromWidthDb = widthDb;
    }
    return bound.amplitude;
}

// Half the knee width, the distance from the threshold at which a soft knee starts to act.
float halfKnee(float kneeDb) noexcept
{
    return kneeDb > 0.0f ? kneeDb / 2.0f : 0.0f;
}

} // namespace

void computeGateCoefficients(GateStage& gate, const VoiceChainSettings& settings, int sampleRate) noexcept
{
    const float fs = static_cast<float>(sampleRate);
    gate.attackCoeff = timeConstantCoefficient(settings.gateAttackMs, fs);
    gate.releaseCoeff = timeConstantCoefficient(settings.gateReleaseMs, fs);
    gate.hpCoeff = cornerCoefficient(settings.gateSidechainHPHz, fs);
    gate.lpCoeff = settings.gateSidechainLPHz >= upperFrequencyLimit(fs)
        ? 1.0f
        : cornerCoefficient(settings.gateSidechainLPHz, fs);
}

void computeCompressorCoefficients(CompressorStage& compressor, const VoiceChainSettings& settings,
                                   int sampleRate) noexcept
{
    const float fs = static_cast<float>(sampleRate);
    compressor.hpCoeff = cornerCoefficient(settings.compressorSidechainHPHz, fs);
    compressor.rmsCoeff = timeConstantCoefficient(settings.compressorRmsMs, fs);
    compressor.attackCoeff = timeConstantCoefficient(settings.attackMs, fs);
    compressor.releaseCoeff = timeConstantCoefficient(settings.releaseMs, fs);
}

void computeDeesserCoefficients(DeesserStage& deesser, const VoiceChainSettings& settings,
                                int sampleRate) noexcept
{
    const double bandwidth = std::pow(2.0, static_cast<double>(settings.deessBandwidthOct));
    const double q = std::sqrt(bandwidth) / (bandwidth - 1.0);
    const double w = 2.0 * std::numbers::pi * settings.deessHz / sampleRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double norm = 1.0 + alpha;
    deesser.band.target = {alpha / norm, 0.0, -alpha / norm, -2.0 * std::cos(w) / norm,
                           (1.0 - alpha) / norm};
    deesser.bandRestFraction = std::numeric_limits<float>::quiet_NaN();

    const float fs = static_cast<float>(sampleRate);
    deesser.attackCoeff = timeConstantCoefficient(settings.deessAttackMs, fs);
    deesser.releaseCoeff = timeConstantCoefficient(settings.deessReleaseMs, fs);
}

namespace {

[[gnu::always_inline]] inline void gateFrame(GateStage& gate, const VoiceChainSettings& settings, float& left,
                                             float& right, int sampleRate, float fade) noexcept
{
    const float input[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        const float highPassed = removeMean(gate.hpMean[c], input[c], gate.hpCoeff);
        gate.lpState[c] += (highPassed - gate.lpState[c]) * gate.lpCoeff;
        gate.sidechain[c] = gate.lpState[c];
    }

    const float level = std::max(std::fabs(gate.sidechain[0]), std::fabs(gate.sidechain[1]));
    gate.envelope = followLevel(gate.envelope, level, gate.attackCoeff, gate.releaseCoeff);

    const float threshold = settings.gateThresholdDb;
    const float knee = settings.gateKneeDb;
    const float openLevel = levelBound(gate.openLevel, threshold, knee,
                                       [&] { return amplitudeSurelyAbove(threshold + halfKnee(knee)); });
    float reduction = 0.0f;
    if (gate.envelope >= openLevel) {
        // Above the threshold and past the knee: open, hold reloaded, no reduction.
        gate.open = true;
        gate.holdRemaining = static_cast<float>(sampleRate) * settings.gateHoldMs * 0.001f;
    } else {
        const float envelopeDb = amplitudeToDb(gate.envelope);
        if (envelopeDb >= threshold) {
            gate.open = true;
            gate.holdRemaining = static_cast<float>(sampleRate) * settings.gateHoldMs * 0.001f;
        } else if (gate.holdRemaining > 0.0f) {
            gate.holdRemaining -= 1.0f;
        } else if (envelopeDb < threshold - settings.gateHysteresisDb) {
            gate.open = false;
        }
        if (!(gate.open && envelopeDb < threshold))
            reduction = kneeReduction(threshold - envelopeDb, knee, settings.gateRatio - 1.0f);
    }

    const float target = dbToAmplitude(-std::min(reduction, settings.gateRangeDb));
    gate.gain = followLevel(gate.gain, target, gate.attackCoeff, gate.releaseCoeff);

    const float applied = (gate.gain - 1.0f) * fade + 1.0f;
    left *= applied;
    right *= applied;
}

[[gnu::always_inline]] inline void compressorFrame(CompressorStage& compressor, const VoiceChainSettings& settings,
                                                   float& left, float& right, float fade, float mix,
                                                   float makeupGain) noexcept
{
    compressor.sidechain[0] = removeMean(compressor.hpMean[0], left, compressor.hpCoeff);
    compressor.sidechain[1] = removeMean(compressor.hpMean[1], right, compressor.hpCoeff);

    const float peak = std::max(std::fabs(compressor.sidechain[0]), std::fabs(compressor.sidechain[1]));
    const float peakSquare = peak * peak;
    compressor.meanSquare = peakSquare + (compressor.meanSquare - peakSquare) * compressor.rmsCoeff;
    const float level = settings.compressorDetector != 0
        ? std::sqrt(std::max(compressor.meanSquare, 0.0f))
        : peak;

    const float threshold = settings.thresholdDb;
    const float knee = settings.kneeDb;
    const float quietLevel = levelBound(compressor.quietLevel, threshold, knee,
                                        [&] { return amplitudeSurelyBelow(threshold - halfKnee(knee)); });
    float reduction = 0.0f; // below the threshold and the knee
    if (!(level <= quietLevel))
        reduction = kneeReduction(amplitudeToDb(level) - threshold, knee, 1.0f - 1.0f / settings.ratio);
    const double target = dbToAmplitude(-reduction);
    compressor.gain = followReductionGain(compressor.gain, target, compressor.attackCoeff, compressor.releaseCoeff);

    const double share = fade * mix;
    const double gain = makeupGain * compressor.gain;
    const double applied = (gain - 1.0) * share + 1.0;
    left = static_cast<float>(left * applied);
    right = static_cast<float>(right * applied);
}

[[gnu::always_inline]] inline void deesserFrame(DeesserStage& deesser, const VoiceChainSettings& settings,
                                                float& left, float& right, float fraction, float offsetDb,
                                                float fade) noexcept
{
    glideBiquadSectionUnlessResting(deesser.band, fraction, deesser.bandRestFraction);
    const double bandLeft = processBiquadSection(deesser.band, left, 0);
    const double bandRight = processBiquadSection(deesser.band, right, 1);
    deesser.bandOutput = {static_cast<float>(bandLeft), static_cast<float>(bandRight)};

    const float level = std::max(std::fabs(deesser.bandOutput[0]), std::fabs(deesser.bandOutput[1]));
    deesser.envelope = followLevel(deesser.envelope, level, deesser.attackCoeff, deesser.releaseCoeff);

    const float threshold = settings.deessThresholdDb;
    const float quietLevel = levelBound(deesser.quietLevel, threshold, offsetDb,
                                        [&] { return amplitudeSurelyBelow(threshold - offsetDb); });
    float reduction = 0.0f; // below the threshold
    if (!(deesser.envelope <= quietLevel)) {
        const float over = amplitudeToDb(deesser.envelope) + offsetDb - threshold;
        reduction = over > 0.0f ? (1.0f - 1.0f / settings.deessRatio) * over : 0.0f;
    }
    reduction = std::min(reduction, settings.deessRangeDb);

    const double target = dbToAmplitude(-settings.deessAmount * reduction);
    deesser.gain = followReductionGain(deesser.gain, target, deesser.attackCoeff, deesser.releaseCoeff);

    const double cut = fade * (1.0 - deesser.gain);
    const bool wideBand = settings.deessMode != 0;
    left = static_cast<float>(left - cut * (wideBand ? left : bandLeft));
    right = static_cast<float>(right - cut * (wideBand ? right : bandRight));
}

} // namespace

void processGateStage(GateStage& gate, const VoiceChainSettings& settings, float& left, float& right,
                      int sampleRate, float fade) noexcept
{
    gateFrame(gate, settings, left, right, sampleRate, fade);
}

void processCompressorStage(CompressorStage& compressor, const VoiceChainSettings& settings,
                            float& left, float& right, float fade, float mix, float makeupGain) noexcept
{
    compressorFrame(compressor, settings, left, right, fade, mix, makeupGain);
}

void processDeesserStage(DeesserStage& deesser, const VoiceChainSettings& settings, float& left,
                         float& right, float fraction, float offsetDb, float fade) noexcept
{
    deesserFrame(deesser, settings, left, right, fraction, offsetDb, fade);
}

// The block forms run the frame kernels on a copy of the stage and of the settings on the stack,
// so that the state stays in registers across the frames: stores to the sample arrays cannot
// alias it.
void processGateBlock(GateStage& gate, const VoiceChainSettings& settings, float* left, float* right,
                      std::size_t frames, int sampleRate, const float* fade, double* gains) noexcept
{
    GateStage state = gate;
    const VoiceChainSettings local = settings;
    for (std::size_t i = 0; i < frames; ++i) {
        float l = left[i], r = right[i];
        gateFrame(state, local, l, r, sampleRate, fade[i]);
        left[i] = l;
        right[i] = r;
        gains[i] = state.gain;
    }
    gate = state;
}

void processCompressorBlock(CompressorStage& compressor, const VoiceChainSettings& settings, float* left,
                            float* right, std::size_t frames, const float* fade, const float* mix,
                            const float* makeupGain, double* gains) noexcept
{
    CompressorStage state = compressor;
    const VoiceChainSettings local = settings;
    for (std::size_t i = 0; i < frames; ++i) {
        float l = left[i], r = right[i];
        compressorFrame(state, local, l, r, fade[i], mix[i], makeupGain[i]);
        left[i] = l;
        right[i] = r;
        gains[i] = state.gain;
    }
    compressor = state;
}

void processDeesserBlock(DeesserStage& deesser, const VoiceChainSettings& settings, float* left, float* right,
                         std::size_t frames, float fraction, float offsetDb, const float* fade, double* gains,
                         float* bandOutput, std::size_t bandFrames) noexcept
{
    DeesserStage state = deesser;
    const VoiceChainSettings local = settings;
    for (std::size_t i = 0; i < frames; ++i) {
        float l = left[i], r = right[i];
        deesserFrame(state, local, l, r, fraction, offsetDb, fade[i]);
        left[i] = l;
        right[i] = r;
        gains[i] = state.gain;
        if (i < bandFrames) {
            bandOutput[2 * i] = state.bandOutput[0];
            bandOutput[2 * i + 1] = state.bandOutput[1];
        }
    }
    deesser = state;
}

} // namespace zolv::audio
