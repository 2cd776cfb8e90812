/*
 * Applies a gliding gain to each stereo frame and then sends it through an embedded equaliser
 * whose first band serves as the high-pass. Configuring sets a target gain and a filter design,
 * which the following frames approach gradually.
 */
#include "effects/free/free_input_stage.h"

#include "core/audio/voice/biquad.h"

#include <cmath>

namespace zolv::freefx {

FreeInputStage::FreeInputStage(int sampleRate)
    : m_equalizer(sampleRate), m_smoothing(smoothingCoefficient(sampleRate))
{
}

std::unique_ptr<FreeInputStage> FreeInputStage::create(int sampleRate)
{
    return std::make_unique<FreeInputStage>(sampleRate);
}

bool FreeInputStage::configure(const FreeInputSettings &settings)
{
    if (!std::isfinite(settings.gainDb) || settings.gainDb < kInputMinGainDb || settings.gainDb > kInputMaxGainDb
        || !std::isfinite(settings.cutoffHz) || settings.cutoffHz < kInputMinCutoffHz
        || settings.cutoffHz > kInputMaxCutoffHz || !isAllowedSlope(settings.slope))
        return false;

    // The other bands keep their disabled defaults, which still have to pass the equaliser's range
    // checks.
    FreeEqualizer8Settings filter;
    filter.enabled = true;
    FreeEqualizerBand &highpass = filter.bands[0];
    highpass.enabled = settings.enabled && settings.highpass;
    highpass.type = audio::BiquadHighPass;
    highpass.frequency = settings.cutoffHz;
    highpass.slope = settings.slope;
    // The equaliser goes first, so a refusal leaves the stored settings and target gain unchanged.
    if (!m_equalizer.configure(filter))
        return false;

    m_settings = settings;
    // A gain of -6 dB becomes about 0.501. Disabling targets 1.0, so bypass is reached by a glide,
    // not a jump.
    m_targetGain = settings.enabled ? std::pow(10.0, settings.gainDb / 20.0) : 1.0;
    return true;
}

void FreeInputStage::reset()
{
    m_equalizer.reset();
    m_currentGain = m_targetGain;
}

void FreeInputStage::processFrame(float &left, float &right)
{
    // Advanced once per frame, outside the channel loop, so both channels get the same gain.
    m_currentGain += (m_targetGain - m_currentGain) * m_smoothing;
    for (float *sample : {&left, &right}) {
        const double x = std::isfinite(*sample) ? static_cast<double>(*sample) : 0.0;
        *sample = toFiniteFloat(x * m_currentGain);
    }
    m_equalizer.processFrame(left, right);
}

} // namespace zolv::freefx
