#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/shifter/shift_band_recursions.h"
#include "core/audio/spectral/shifter/shift_band_rows.h"
#include "core/audio/spectral/shifter/shift_lane_major_passes.h"

#include <algorithm>

namespace zolv::audio {

// The energy stage: each bin's energy, the band energies and their smoothing (with the formant
// envelope's passes beside it when the formant stage runs).

namespace {

using namespace band_recursions;
using namespace band_rows;

} // namespace

void ShiftStages::trackEnergy(bool frequencyMapActive, const ShiftSettings *formantSettings)
{
    for (int channel = 0; channel < m_channels; ++channel) {
        const float *real = inputReal(channel);
        const float *imaginary = inputImaginary(channel);
        float *energyRow = energy(channel);
        for (int b = 0; b < m_bands; ++b)
            energyRow[b] = real[b] * real[b] + imaginary[b] * imaginary[b];
    }
    float *band = m_bandEnergy.data();
    sumOverChannels(band, m_channels, m_bands, [this](int channel) { return energy(channel); });
    m_envelopeBuilt = false;
    if (!frequencyMapActive) {
        m_peakCount = 0; // no peaks this block: the formant stage must not hold gains over old ones
        for (int b = 0; b < m_bands; ++b) {
            m_source[std::size_t(b)] = float(b);
            m_gradient[std::size_t(b)] = 1.0f;
        }
        return;
    }

    // Smoothed over about one main lobe: wider, and the weaker partials of a low voice sink below
    // the spread of their louder neighbours and are no longer told apart as peaks.
    float *smoothed = m_smoothedEnergy.data();
    std::copy(band, band + m_bands, smoothed);
    // Two stages, each a pass downwards and one upwards, the value carried from pass to pass.
    const Smoother smoother{m_smoothingSlew};
    const float *smoothingPowers = m_smoothingPowers.data();
    float e = 0.0f;
    const float decay = formantSettings ? startFormantEnvelope(*formantSettings) : 0.0f;
    m_envelopeBuilt = formantSettings != nullptr;
    if (decay > 0.0f) {
        // The formant envelope's passes go the same ways: each runs beside a smoothing pass.
        float *envelope = m_formantEnvelope.data() + kRowPadding;
        float *powers = m_formantGain.data(); // free until the gains
        const int powerCount = m_bands - (kRecursionLanes - 1) * (m_bands / kRecursionLanes);
        fillPowers(powers, powerCount, decay);
        const float growth = 1.0f / decay;
        fillPowers(m_erodePowers.data(), powerCount, growth);
        const EnvelopePasses passes{m_bands,     smoothed, envelope, m_smoothingSlew, smoothingPowers,
                                    decay,       powers,   growth,   m_erodePowers.data(),
                                    m_laneMajorSmoothed.data(), m_laneMajorEnvelope.data()};
        if (laneMajorPasses(passes))
            return;
        const DecayingMaximum hold{decay};
        float h = 0.0f;
        runTwoAcrossBands(m_bands, true, smoothed, e, smoothingPowers, smoother, envelope, h, powers, hold);
        runTwoAcrossBands(m_bands, false, smoothed, e, smoothingPowers, smoother, envelope, h, powers, hold);
        const GrowingMinimum erode{growth};
        powers = m_erodePowers.data();
        runTwoAcrossBands(m_bands, true, smoothed, e, smoothingPowers, smoother, envelope, h, powers, erode);
        runTwoAcrossBands(m_bands, false, smoothed, e, smoothingPowers, smoother, envelope, h, powers, erode);
        return;
    }
    for (int stage = 1; stage <= 2; ++stage) {
        e = runAcrossBands(smoothed, m_bands, true, e, smoothingPowers, smoother);
        e = runAcrossBands(smoothed, m_bands, false, e, smoothingPowers, smoother);
    }
}

} // namespace zolv::audio
