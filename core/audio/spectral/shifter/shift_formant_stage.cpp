#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/shifter/shift_band_recursions.h"
#include "core/audio/spectral/shifter/shift_band_rows.h"

#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/target_clones.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace zolv::audio {

// The formant stage: the envelope, the fundamental it is smoothed on, the sources and the gains.

namespace {

using namespace band_recursions;
using namespace band_rows;

// Where each band's formant comes from: the lower band and fraction of the envelope to read, and
// whether the source lies at or above band 0 (below it the level is 0). The two zero entries past
// the envelope's end serve sources up to bands. They depend on the settings alone. Built for
// x86-64-v3 (AVX2 with fused multiply-adds) as well as the baseline.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void formantSources(int bands, int fftLength, const float *__restrict bandFrequency, const ShiftSettings &settings,
                    int *__restrict low, float *__restrict fraction, int *__restrict inside)
{
    const float n = float(fftLength);
    const float pitchRatio = settings.formantCompensation ? settings.pitchRatio : 1.0f;
    const float limit = settings.tonalityLimit;
    const float inverse = settings.formantRatioInverse;
    const float offset = (1.0f - settings.formantRatio) * limit;
    for (int b = 0; b < bands; ++b) {
        const float frequency = pitchMap(bandFrequency[b], pitchRatio, limit);
        const float scaled = frequency * inverse;
        const float target = scaled <= limit ? scaled : frequency + offset;
        const float x = target * n - 0.5f;
        low[b] = splitPosition(std::min(x, float(bands)), bands, fraction[b]);
        inside[b] = x < 0.0f ? 0 : 1;
    }
}

// Each band's gain towards the envelope level of the band its formant comes from (formantSources).
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void formantGains(int bands, const float *__restrict envelope, const int *__restrict low,
                  const float *__restrict fraction, const int *__restrict inside, float *__restrict gain)
{
    for (int b = 0; b < bands; ++b) {
        // Looked up unconditionally (the held position is always readable), then selected: a
        // conditional load keeps the loop from vectorising.
        const float looked = interpolate(envelope, low[b], fraction[b]);
        const float level = inside[b] != 0 ? looked : 0.0f;
        gain[b] = level / (envelope[b] + spectral::kFormantFloor);
    }
}

} // namespace

float ShiftStages::startFormantEnvelope(const ShiftSettings &settings)
{
    float *envelope = m_formantEnvelope.data() + kRowPadding;
    sumOverChannels(envelope, m_channels, m_bands, [this](int channel) { return energy(channel); });
    m_fundamentalBands = settings.formantBase > 0.0f ? bandOfFrequency(settings.formantBase) : guessFundamental();
    return 1.0f - 1.0f / (0.5f * m_fundamentalBands + 1.0f);
}

void ShiftStages::formantStage(const ShiftSettings &settings)
{
    // Peak-hold then erode with a per-band decay tied to the fundamental, so the envelope bridges
    // the gaps between harmonics. A fundamental below half a band gives no usable decay: the
    // envelope stays as measured. One pass down and one up hold every band at
    // max over k of envelope[k] × decay^|k - b| (and the erosion likewise with the minimum); a
    // second pair of passes would change nothing, rounding included, as each value already holds
    // its neighbour's times the decay. trackEnergy may have run these passes already, beside its own.
    float *envelope = m_formantEnvelope.data() + kRowPadding;
    const float decay = m_envelopeBuilt ? 0.0f : startFormantEnvelope(settings);
    m_envelopeBuilt = false;
    if (decay > 0.0f) {
        float *powers = m_formantGain.data(); // free until the gains below
        const int powerCount = m_bands - (kRecursionLanes - 1) * (m_bands / kRecursionLanes);
        fillPowers(powers, powerCount, decay);
        const DecayingMaximum hold{decay};
        float e = runAcrossBands(envelope, m_bands, true, 0.0f, powers, hold);
        e = runAcrossBands(envelope, m_bands, false, e, powers, hold);
        const float growth = 1.0f / decay;
        fillPowers(powers, powerCount, growth);
        const GrowingMinimum erode{growth};
        e = runAcrossBands(envelope, m_bands, true, e, powers, erode);
        runAcrossBands(envelope, m_bands, false, e, powers, erode);
    }

    // Each band takes the envelope level of the band its formant comes from.
    const float *gain = m_formantGain.data();
    const float pitchRatio = settings.formantCompensation ? settings.pitchRatio : 1.0f;
    FormantSourceKey &key = m_formantSourceKey;
    if (!key.valid || key.pitchRatio != pitchRatio || key.tonalityLimit != settings.tonalityLimit
        || key.formantRatio != settings.formantRatio || key.formantRatioInverse != settings.formantRatioInverse) {
        formantSources(m_bands, m_fftLength, m_bandFrequency.data(), settings, m_formantSourceLow.data(),
                       m_formantSourceFraction.data(), m_formantSourceInside.data());
        key = {true, pitchRatio, settings.tonalityLimit, settings.formantRatio, settings.formantRatioInverse};
    }
    formantGains(m_bands, envelope, m_formantSourceLow.data(), m_formantSourceFraction.data(),
                 m_formantSourceInside.data(), m_formantGain.data());
    holdGainsOverLobes();
    for (int channel = 0; channel < m_channels; ++channel) {
        float *energyRow = energy(channel);
        float *raw = padded(m_rawEnergy, channel);
        for (int b = 0; b < m_bands; ++b) {
            raw[b] = energyRow[b];
            energyRow[b] *= gain[b];
        }
    }
}

void ShiftStages::holdGainsOverLobes()
{
    // Re-weighting the bands of one partial's main lobe by different gains tilts the lobe, and a
    // tilted lobe sounds at a different pitch: the envelope of a lone partial is its own lobe, so
    // an octave down the band-by-band gains pull it sharp. Each peak keeps the gain at its centre
    // over its lobe (a quarter of the distance to a neighbouring peak at most, as in the source
    // map); the bands between lobes keep their own. Peaks far below the loudest (rounding noise in
    // the upper bands, often most of the list) are left alone: nothing there to tilt.
    float *gain = m_formantGain.data();
    const SpectralPeak *peaks = m_peaks.data();
    const float *energy = m_bandEnergy.data();
    auto peakEnergy = [energy, this](float centre) {
        return energy[std::clamp(int(centre + 0.5f), 0, m_bands - 1)];
    };
    float loudest = 0.0f;
    for (int p = 0; p < m_peakCount; ++p)
        loudest = std::max(loudest, peakEnergy(peaks[p].input));
    const float audible = loudest * spectral::kHeldPeakShare;
    for (int p = 0; p < m_peakCount; ++p) {
        const float centre = peaks[p].input;
        if (!(peakEnergy(centre) >= audible))
            continue;
        float lobe = m_lobeBands;
        if (p > 0)
            lobe = std::min(lobe, spectral::kLobeShareOfPeakGap * (centre - peaks[p - 1].input));
        if (p + 1 < m_peakCount)
            lobe = std::min(lobe, spectral::kLobeShareOfPeakGap * (peaks[p + 1].input - centre));
        float fraction;
        const int low = splitPosition(centre, m_bands, fraction);
        const int lower = std::clamp(low, 0, m_bands - 1);
        const int upper = std::clamp(low + 1, 0, m_bands - 1);
        const float held = gain[lower] + (gain[upper] - gain[lower]) * fraction;
        const int begin = std::clamp(int(std::ceil(centre - lobe)), 0, m_bands);
        const int end = std::clamp(int(std::floor(centre + lobe)) + 1, begin, m_bands);
        std::fill(gain + begin, gain + end, held);
    }
}

float ShiftStages::guessFundamental()
{
    const float *envelope = m_formantEnvelope.data() + kRowPadding;
    // Local maxima first, in one pass without branches; the ranking below visits only them.
    std::uint8_t *localMaximum = m_localMaximum.data();
    const int bands = m_bands;
    for (int b = 1; b + 1 < bands; ++b)
        localMaximum[b] = (envelope[b] >= envelope[b - 1]) & (envelope[b] > envelope[b + 1]);
    // Their bands in ascending order, also without branches. The source split is free until
    // locateSources.
    int *maxima = m_sourceLow.data();
    int maximumCount = 0;
    for (int b = 1; b + 1 < bands; ++b) {
        maxima[maximumCount] = b;
        maximumCount += localMaximum[b];
    }
    int top = 0;
    int second = 0;
    int third = 0;
    for (int m = 0; m < maximumCount; ++m) {
        const int b = maxima[m];
        const float value = envelope[b];
        if (!(value > envelope[third]))
            continue;
        third = b;
        if (value > envelope[second]) {
            if (value > envelope[top]) {
                third = second;
                second = top;
                top = b;
            } else {
                third = second;
                second = b;
            }
        }
    }

    // Two strong peaks a plausible harmonic distance apart reveal the spacing of the harmonics.
    // A remainder of a band or less means the loudest peak sits on a multiple of that spacing
    // (no fundamental is that low): the spacing itself is the fundamental.
    int estimate = top;
    auto refine = [&estimate](int other) {
        const int difference = std::abs(estimate - other);
        if (estimate / 8 < difference && difference < estimate * 7 / 8) {
            estimate %= difference;
            estimate = estimate <= 1 ? difference : estimate;
            return true;
        }
        return false;
    };
    if (envelope[second] > 0.1f * envelope[top] && refine(second) && envelope[third] > 0.01f * envelope[top])
        refine(third);

    const float weight = envelope[top];
    m_fundamentalWeighted += (float(estimate) * weight - m_fundamentalWeighted) * spectral::kFundamentalAveraging;
    m_fundamentalWeight += (weight - m_fundamentalWeight) * spectral::kFundamentalAveraging;
    return m_fundamentalWeighted / (m_fundamentalWeight + spectral::kFundamentalFloor);
}

} // namespace zolv::audio
