#include "core/audio/voice/strip_dynamics.h"

#include "core/audio/voice/dynamics_curves.h"
#include "core/audio/voice/level_approximations.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// The frames the gate stays open after its level falls, as a float count; the block form takes it
// once.
float gateHoldFrames(const VoiceChainSettings& settings, int sampleRate) noexcept
{
    return static_cast<float>(sampleRate) * settings.gateHoldMs * 0.001f;
}

[[gnu::always_inline]] inline void gateFrame(GateStage& gate, const VoiceChainSettings& settings, float& left,
                                             float& right, float holdFrames, float fade) noexcept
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
        gate.holdRemaining = holdFrames;
    } else {
        const float envelopeDb = amplitudeToDb(gate.envelope);
        if (envelopeDb >= threshold) {
            gate.open = true;
            gate.holdRemaining = holdFrames;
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

// The compressor's frame in three steps: the detector (side-chain and level), the gain computer
// (the target gain of a level, which reads no state of the stage but the cached bound) and the
// gain follower that applies the gain. Only the first and last carry state from frame to frame.
[[gnu::always_inline]] inline float compressorLevel(CompressorStage& compressor, const VoiceChainSettings& settings,
                                                    float left, float right) noexcept
{
    compressor.sidechain[0] = removeMean(compressor.hpMean[0], left, compressor.hpCoeff);
    compressor.sidechain[1] = removeMean(compressor.hpMean[1], right, compressor.hpCoeff);

    const float peak = std::max(std::fabs(compressor.sidechain[0]), std::fabs(compressor.sidechain[1]));
    const float peakSquare = peak * peak;
    compressor.meanSquare = peakSquare + (compressor.meanSquare - peakSquare) * compressor.rmsCoeff;
    return settings.compressorDetector != 0
        ? std::sqrt(std::max(compressor.meanSquare, 0.0f))
        : peak;
}

// The dB of reduction per dB over the threshold at a ratio; the callers take it once per run.
float reductionSlope(float ratio) noexcept
{
    return 1.0f - 1.0f / ratio;
}

// The level below which the compressor surely does not reduce; derived again when a setting changed.
float compressorQuietLevel(CompressorStage& compressor, const VoiceChainSettings& settings) noexcept
{
    const float threshold = settings.thresholdDb;
    const float knee = settings.kneeDb;
    return levelBound(compressor.quietLevel, threshold, knee,
                      [&] { return amplitudeSurelyBelow(threshold - halfKnee(knee)); });
}

// The gain computer for four levels at once, the level conversions inline (level_approximations.h),
// and kneeReduction's operations with selects for its branches. At or below the quiet level (or
// for a NaN level) the gain is 1.
LevelFloats compressorTargets(const VoiceChainSettings& settings, float quietLevel, LevelFloats level,
                              float slope) noexcept
{
    const float knee = settings.kneeDb;
    const LevelFloats bounded = level > kAmplitudeFloor ? level : LevelFloats{} + kAmplitudeFloor;
    const LevelFloats over = approximateAmplitudeToDb(bounded) - settings.thresholdDb;
    const LevelInts inKnee = (over > -knee / 2.0f) & (over < knee / 2.0f) & (knee > 0.0f ? -1 : 0);
    const LevelFloats into = over + knee / 2.0f;
    const LevelFloats curved = slope * into * into / (2.0f * knee);
    const LevelFloats straight = over > 0.0f ? slope * over : LevelFloats{};
    const LevelFloats reduction = inKnee ? curved : straight;
    return level > quietLevel ? approximateDbToAmplitude(-reduction) : LevelFloats{} + 1.0f;
}

// One level's gain through the same lanes.
[[gnu::always_inline]] inline double compressorTarget(const VoiceChainSettings& settings, float quietLevel,
                                                      float level, float slope) noexcept
{
    return compressorTargets(settings, quietLevel, LevelFloats{} + level, slope)[0];
}

[[gnu::always_inline]] inline void compressorApply(CompressorStage& compressor, double target, float& left,
                                                   float& right, float fade, float mix, float makeupGain) noexcept
{
    compressor.gain = followReductionGain(compressor.gain, target, compressor.attackCoeff, compressor.releaseCoeff);

    const double share = fade * mix;
    const double gain = makeupGain * compressor.gain;
    const double applied = (gain - 1.0) * share + 1.0;
    left = static_cast<float>(left * applied);
    right = static_cast<float>(right * applied);
}

[[gnu::always_inline]] inline void compressorFrame(CompressorStage& compressor, const VoiceChainSettings& settings,
                                                   float& left, float& right, float fade, float mix,
                                                   float makeupGain) noexcept
{
    const float level = compressorLevel(compressor, settings, left, right);
    compressorApply(compressor,
                    compressorTarget(settings, compressorQuietLevel(compressor, settings), level,
                                     reductionSlope(settings.ratio)),
                    left, right, fade, mix, makeupGain);
}

// The de-esser's frame in the same three steps: the band filter and its envelope, the gain
// computer, and the gain follower that cuts the band (or the whole signal).
struct DeesserBand {
    double left, right;
};

[[gnu::always_inline]] inline DeesserBand deesserDetect(DeesserStage& deesser, float left, float right,
                                                        float fraction) noexcept
{
    glideBiquadSectionUnlessResting(deesser.band, fraction, deesser.bandRestFraction);
    const double bandLeft = processBiquadSection(deesser.band, left, 0);
    const double bandRight = processBiquadSection(deesser.band, right, 1);
    deesser.bandOutput = {static_cast<float>(bandLeft), static_cast<float>(bandRight)};

    const float level = std::max(std::fabs(deesser.bandOutput[0]), std::fabs(deesser.bandOutput[1]));
    deesser.envelope = followLevel(deesser.envelope, level, deesser.attackCoeff, deesser.releaseCoeff);
    return {bandLeft, bandRight};
}

// The envelope below which the de-esser surely does not reduce; derived again when a setting changed.
float deesserQuietLevel(DeesserStage& deesser, const VoiceChainSettings& settings, float offsetDb) noexcept
{
    const float threshold = settings.deessThresholdDb;
    return levelBound(deesser.quietLevel, threshold, offsetDb,
                      [&] { return amplitudeSurelyBelow(threshold - offsetDb); });
}

// The gain computer for four envelopes at once, like the compressor's.
LevelFloats deesserTargets(const VoiceChainSettings& settings, float quietLevel, LevelFloats envelope,
                           float offsetDb, float slope) noexcept
{
    const LevelFloats bounded = envelope > kAmplitudeFloor ? envelope : LevelFloats{} + kAmplitudeFloor;
    const LevelFloats over = approximateAmplitudeToDb(bounded) + offsetDb - settings.deessThresholdDb;
    const LevelFloats beyond = over > 0.0f ? slope * over : LevelFloats{};
    const float range = settings.deessRangeDb;
    const LevelFloats limited = range < beyond ? LevelFloats{} + range : beyond; // std::min(beyond, range)
    const LevelFloats reduction = envelope > quietLevel ? limited : LevelFloats{};
    return approximateDbToAmplitude(-settings.deessAmount * reduction);
}

// One envelope's gain through the same lanes.
[[gnu::always_inline]] inline double deesserTarget(const VoiceChainSettings& settings, float quietLevel,
                                                   float envelope, float offsetDb, float slope) noexcept
{
    return deesserTargets(settings, quietLevel, LevelFloats{} + envelope, offsetDb, slope)[0];
}

[[gnu::always_inline]] inline void deesserApply(DeesserStage& deesser, const VoiceChainSettings& settings,
                                                double target, const DeesserBand& band, float& left, float& right,
                                                float fade) noexcept
{
    deesser.gain = followReductionGain(deesser.gain, target, deesser.attackCoeff, deesser.releaseCoeff);

    const double cut = fade * (1.0 - deesser.gain);
    const bool wideBand = settings.deessMode != 0;
    left = static_cast<float>(left - cut * (wideBand ? left : band.left));
    right = static_cast<float>(right - cut * (wideBand ? right : band.right));
}

[[gnu::always_inline]] inline void deesserFrame(DeesserStage& deesser, const VoiceChainSettings& settings,
                                                float& left, float& right, float fraction, float offsetDb,
                                                float fade) noexcept
{
    const DeesserBand band = deesserDetect(deesser, left, right, fraction);
    const double target = deesserTarget(settings, deesserQuietLevel(deesser, settings, offsetDb), deesser.envelope,
                                        offsetDb, reductionSlope(settings.deessRatio));
    deesserApply(deesser, settings, target, band, left, right, fade);
}

} // namespace

void processGateStage(GateStage& gate, const VoiceChainSettings& settings, float& left, float& right,
                      int sampleRate, float fade) noexcept
{
    gateFrame(gate, settings, left, right, gateHoldFrames(settings, sampleRate), fade);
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
    const float holdFrames = gateHoldFrames(local, sampleRate);
    for (std::size_t i = 0; i < frames; ++i) {
        float l = left[i], r = right[i];
        gateFrame(state, local, l, r, holdFrames, fade[i]);
        left[i] = l;
        right[i] = r;
        gains[i] = state.gain;
    }
    gate = state;
}

// The block forms of the compressor and the de-esser run their frames' steps in passes over a
// run of frames: the detector over the run, then the gain computer, then the gain follower. The
// gain computer reads only its frame's level, so each pass keeps the frame order of its own state
// and the results are the frame function's; the gain computer then takes four frames at a time,
// without the followers' state to keep across them.
constexpr std::size_t kDynamicsPassFrames = 64;
constexpr std::size_t kLevelLanes = sizeof(LevelFloats) / sizeof(float);
static_assert(kDynamicsPassFrames % kLevelLanes == 0, "the gain computers' lanes fill a pass");

void processCompressorBlock(CompressorStage& compressor, const VoiceChainSettings& settings, float* left,
                            float* right, std::size_t frames, const float* fade, const float* mix,
                            const float* makeupGain, double* gains) noexcept
{
    CompressorStage state = compressor;
    const VoiceChainSettings local = settings;
    const float slope = reductionSlope(local.ratio);
    for (std::size_t start = 0; start < frames; start += kDynamicsPassFrames) {
        const std::size_t count = std::min(frames - start, kDynamicsPassFrames);
        float* l = left + start;
        float* r = right + start;
        float levels[kDynamicsPassFrames];
        for (std::size_t i = 0; i < count; ++i)
            levels[i] = compressorLevel(state, local, l[i], r[i]);
        const float quietLevel = compressorQuietLevel(state, local);
        float targets[kDynamicsPassFrames];
        for (std::size_t i = 0; i < count; i += kLevelLanes) {
            LevelFloats some{};
            std::memcpy(&some, levels + i, std::min(kLevelLanes, count - i) * sizeof(float));
            const LevelFloats gains = compressorTargets(local, quietLevel, some, slope);
            std::memcpy(targets + i, &gains, sizeof gains);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t n = start + i;
            compressorApply(state, targets[i], l[i], r[i], fade[n], mix[n], makeupGain[n]);
            gains[n] = state.gain;
        }
    }
    compressor = state;
}

void processDeesserBlock(DeesserStage& deesser, const VoiceChainSettings& settings, float* left, float* right,
                         std::size_t frames, float fraction, float offsetDb, const float* fade, double* gains,
                         float* bandOutput, std::size_t bandFrames) noexcept
{
    DeesserStage state = deesser;
    const VoiceChainSettings local = settings;
    const float slope = reductionSlope(local.deessRatio);
    for (std::size_t start = 0; start < frames; start += kDynamicsPassFrames) {
        const std::size_t count = std::min(frames - start, kDynamicsPassFrames);
        float* l = left + start;
        float* r = right + start;
        DeesserBand bands[kDynamicsPassFrames];
        float envelopes[kDynamicsPassFrames];
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t n = start + i;
            bands[i] = deesserDetect(state, l[i], r[i], fraction);
            envelopes[i] = state.envelope;
            if (n < bandFrames) {
                bandOutput[2 * n] = state.bandOutput[0];
                bandOutput[2 * n + 1] = state.bandOutput[1];
            }
        }
        const float quietLevel = deesserQuietLevel(state, local, offsetDb);
        float targets[kDynamicsPassFrames];
        for (std::size_t i = 0; i < count; i += kLevelLanes) {
            LevelFloats some{};
            std::memcpy(&some, envelopes + i, std::min(kLevelLanes, count - i) * sizeof(float));
            const LevelFloats gains = deesserTargets(local, quietLevel, some, offsetDb, slope);
            std::memcpy(targets + i, &gains, sizeof gains);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t n = start + i;
            deesserApply(state, local, targets[i], bands[i], l[i], r[i], fade[n]);
            gains[n] = state.gain;
        }
    }
    deesser = state;
}

} // namespace zolv::audio
