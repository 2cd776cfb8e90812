/*
 * Lowers the signal according to its level, in two ways: a gate that hands the work to the strip's
 * gate functions, and a compressor worked out here frame by frame. In both, update derives
 * coefficients from the context's settings, reset clears the signal state and calls update again,
 * and processFrame scales the two samples in place and returns the reduction in dB. Switches act
 * through weights that glide to their targets, so turning a stage on or off fades rather than
 * jumps.
 */
#include "core/audio/effect_kernels/voice_module/voice_dynamics_stages.h"

#include "core/audio/voice/dynamics_curves.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>

namespace zolv::audio {

using session::VoiceChainSettings;

void VoiceGateStage::update(VoiceModuleContext& context) noexcept
{
    computeGateCoefficients(m_gate, context.settings, context.sampleRate);
}

void VoiceGateStage::reset(VoiceModuleContext& context) noexcept
{
    m_gate = GateStage{}; // closed: opens from silence with its attack time
    // The fresh GateStage has lost its coefficients along with its signal state, so they are
    // computed again before the next frame.
    update(context);
    m_mix = stageTarget(context.settings, context.settings.gate);
}

float VoiceGateStage::processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept
{
    m_mix = glideWeight(m_mix, stageTarget(context.settings, context.settings.gate), context.smoothing);
    processGateStage(m_gate, context.settings, left, right, context.sampleRate, m_mix);
    return weightedReductionDb(m_gate.gain, m_mix);
}

float compressorMakeupGain(const VoiceChainSettings& settings, const VoiceModuleOptions& options) noexcept
{
    float factor = 1.0f;
    if (options.compressorAutoMakeup == 1) {
        // At 0 dBFS the level is over the threshold by minus the threshold. With -20 dB, ratio 4
        // and no knee, that is 20 x 0.75 = 15 dB; half of it, 7.5 dB, gives a factor of about
        // 2.37.
        const float fullScaleReduction =
            kneeReduction(-settings.thresholdDb, settings.kneeDb, 1.0f - 1.0f / settings.ratio);
        factor = dbToAmplitude(0.5f * fullScaleReduction);
    }
    return settings.makeupGain * factor;
}

void VoiceCompressorStage::update(VoiceModuleContext& context) noexcept
{
    const VoiceChainSettings& settings = context.settings;
    const float fs = static_cast<float>(context.sampleRate);
    m_attackCoeff = timeConstantCoefficient(settings.attackMs, fs);
    m_releaseCoeff = timeConstantCoefficient(settings.releaseMs, fs);
    m_highPassCoeff = cornerCoefficient(settings.compressorSidechainHPHz, fs);
    m_meanSquareCoeff = timeConstantCoefficient(settings.compressorRmsMs, fs);
    context.makeupGain = compressorMakeupGain(settings, context.options);
}

void VoiceCompressorStage::reset(VoiceModuleContext& context) noexcept
{
    m_highPassMean = {};
    m_highPassed = {};
    m_meanSquare = {};
    m_largerMeanSquare = 0.0f;
    m_gain = 1.0;
    update(context);
    m_mix = context.settings.compressorMix;
    // Must follow update, which has just written this makeup gain into the context.
    m_makeup = context.makeupGain;
    m_active = stageTarget(context.settings, context.settings.compressor);
}

float VoiceCompressorStage::processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept
{
    const VoiceChainSettings& settings = context.settings;
    const float s = context.smoothing;
    m_active = glideWeight(m_active, stageTarget(settings, settings.compressor), s);
    m_mix += (settings.compressorMix - m_mix) * s;
    m_makeup += (context.makeupGain - m_makeup) * s;

    const float input[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        const float h = removeMean(m_highPassMean[c], input[c], m_highPassCoeff);
        m_highPassed[c] = h;
        // With a coefficient of 0.9, a steady h of 1 takes the mean from 0 to 0.1, then 0.19. This
        // runs in peak mode too, so switching to RMS finds a current value.
        m_meanSquare[c] = m_meanSquareCoeff * (m_meanSquare[c] - h * h) + h * h;
    }
    m_largerMeanSquare = std::max(m_meanSquare[0], m_meanSquare[1]);
    const float level = settings.compressorDetector != 0
        ? std::sqrt(std::max(0.0f, m_largerMeanSquare))
        : std::max(std::fabs(m_highPassed[0]), std::fabs(m_highPassed[1]));

    const float over = amplitudeToDb(level) - settings.thresholdDb;
    const float reduction = kneeReduction(over, settings.kneeDb, 1.0f - 1.0f / settings.ratio);
    const double target = dbToAmplitude(-reduction);
    m_gain = followReductionGain(m_gain, target, m_attackCoeff, m_releaseCoeff);

    const double weight = static_cast<double>(m_active) * m_mix;
    // Gain 0.5, makeup 1.5 and weight 0.5 give 1 + (0.75 - 1) x 0.5 = 0.875; at weight 0 the
    // makeup disappears as well.
    const double applied = 1.0 + (m_makeup * m_gain - 1.0) * weight;
    left = static_cast<float>(left * applied);
    right = static_cast<float>(right * applied);
    return weightedReductionDb(m_gain, weight);
}

} // namespace zolv::audio
