/*
 * Runs the strip's dynamic equaliser on a record of the module's own, and computes the static
 * curve of the same equaliser for display or checks without touching a running stage. Both the
 * stage's reset and the curve start from one helper that puts the fades straight at their targets,
 * so the curve describes the settled sound. During playback the stage switch glides once per frame
 * before the bands are processed.
 */
#include "core/audio/effect_kernels/voice_module/voice_equaliser_stage.h"

#include "core/audio/effect_kernels/effect_constants.h"
#include "core/audio/effect_kernels/voice_module/voice_module_normalisation.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace zolv::audio {

using session::VoiceChainSettings;

namespace {

// The reset state of a module's equaliser: every band at its design without glide, each band's
// fade and the stage switch set straight from the settings.
void startEqualiser(DynamicEqualiser& equaliser, const VoiceChainSettings& settings, int sampleRate) noexcept
{
    equaliser = DynamicEqualiser{};
    resetDynamicEqualiser(equaliser, settings, sampleRate);
    for (int band = 0; band < session::kEqualizerBandCount; ++band)
        equaliser.bands[band].enableFade = settings.eqBandEnabled[band] ? 1.0f : 0.0f;
    equaliser.stageFade = stageTarget(settings, settings.eq);
}

std::complex<double> sectionResponse(const BiquadCoefficients& c, std::complex<double> z1) noexcept
{
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> denominator = 1.0 + c[3] * z1 + c[4] * z2;
    // A NaN returned here survives the products in voiceEqualizerResponseDb and ends at its floor.
    if (!std::isfinite(denominator.real()) || !std::isfinite(denominator.imag()))
        return {std::numeric_limits<double>::quiet_NaN(), 0.0};
    return (c[0] + c[1] * z1 + c[2] * z2) / denominator;
}

} // namespace

void VoiceEqualiserStage::update(VoiceModuleContext& context) noexcept
{
    designEqBands(m_equaliser, context.settings, context.sampleRate);
}

void VoiceEqualiserStage::reset(VoiceModuleContext& context) noexcept
{
    startEqualiser(m_equaliser, context.settings, context.sampleRate);
}

float VoiceEqualiserStage::processFrame(const VoiceModuleContext& context, float& left, float& right) noexcept
{
    const VoiceChainSettings& settings = context.settings;
    m_equaliser.stageFade = glideWeight(m_equaliser.stageFade, stageTarget(settings, settings.eq), context.smoothing);
    processEqStage(m_equaliser, settings, left, right, context.sampleRate, context.smoothing);
    return 0.0f;
}

double VoiceEqualiserStage::tailFrames(const VoiceModuleContext& context) const noexcept
{
    double longest = 0.0;
    for (int band = 0; band < session::kEqualizerBandCount; ++band) {
        // Ringing time grows with Q and falls with frequency: Q 1 at 100 Hz and Q 10 at 1000 Hz
        // both give about 3.18 ms per cycle constant unit. Switched-off bands count too, and eqHz
        // must not be zero because it divides.
        const double seconds = kVoiceModuleRingingCycles * context.settings.eqQ[band]
            / (std::numbers::pi * context.settings.eqHz[band]);
        longest = std::max(longest, seconds);
    }
    return context.sampleRate * longest;
}

float voiceEqualizerResponseDb(const VoiceChainSettings& settings, std::int32_t sampleRate,
                               double frequencyHz) noexcept
{
    if (sampleRate < kEffectMinSampleRate || sampleRate > kEffectMaxSampleRate || !std::isfinite(frequencyHz))
        return 0.0f;
    VoiceChainSettings normalised = settings;
    normaliseVoiceModuleSettings(normalised, sampleRate);
    DynamicEqualiser equaliser;
    startEqualiser(equaliser, normalised, sampleRate);

    const double nyquist = sampleRate / 2.0;
    // Angle per sample: 1000 Hz at 48000 Hz gives about 0.131 radians, half the rate gives pi, and
    // negative frequencies count as 0.
    const double w = 2.0 * std::numbers::pi * std::min(std::max(frequencyHz, 0.0), nyquist) / sampleRate;
    const std::complex<double> z1 = std::polar(1.0, -w);
    std::complex<double> product = 1.0;
    for (const EqBand& band : equaliser.bands) {
        std::complex<double> response = 1.0;
        for (const BiquadSection& section : band.sections)
            response *= sectionResponse(section.current, z1);
        // The blend is made on complex values, so phase counts: a response of -1 at weight 0.5
        // cancels to 0. At weight 0 the band contributes exactly 1.
        product *= 1.0 + (response - 1.0) * static_cast<double>(band.enableFade * equaliser.stageFade);
    }
    double magnitude = std::abs(product);
    // A non-finite product becomes 0, which the 1e-12 floor below turns into -240 dB and keeps out
    // of the logarithm.
    if (!std::isfinite(magnitude))
        magnitude = 0.0;
    return static_cast<float>(20.0 * std::log10(std::max(1e-12, magnitude)));
}

} // namespace zolv::audio
