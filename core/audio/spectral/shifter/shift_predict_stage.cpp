#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/spectral_constants.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <type_traits>

namespace zolv::audio {

// The main prediction: the step factors, the loudest channel of each band and the chain from
// band to band (two channels take the stereo chain).

namespace {

// Gives a predicted phase the forecast energy; a prediction with almost no magnitude takes the
// phase of the forecast input.
[[gnu::always_inline]] inline void shape(float &real, float &imaginary, float energy, float forecastReal,
                                         float forecastImaginary)
{
    // Selects rather than a branch: in bands holding only rounding noise either way is as likely.
    const float norm = real * real + imaginary * imaginary;
    const float forecastNorm = forecastReal * forecastReal + forecastImaginary * forecastImaginary + spectral::kShapeFloor;
    const bool empty = norm <= spectral::kShapeFloor;
    real = empty ? forecastReal : real;
    imaginary = empty ? forecastImaginary : imaginary;
    const float scale = std::sqrt(energy / (empty ? forecastNorm : norm));
    real *= scale;
    imaginary *= scale;
}

// A step factor in [4 - t, t) from the top 24 bits of the next 32-bit draw.
float drawStep(std::mt19937 &random, float stretch)
{
    const float unit = float(random() >> 8) * (1.0f / 16777216.0f);
    const float low = 4.0f - stretch;
    return low + unit * (stretch - low);
}

// The channel with the most forecast energy in each band, the first of equals: a channel after the
// first takes a band only with strictly more. The rows are plain, channel c's at c × bands. Without
// branches: in bands of rounding noise the loudest channel changes at random.
void findLoudest(int channels, int bands, const float *__restrict forecastEnergy, int *__restrict loudest)
{
    if (channels == 2) {
        // The same choice without looking up the best so far.
        const float *second = forecastEnergy + bands;
        for (int b = 0; b < bands; ++b)
            loudest[b] = second[b] > forecastEnergy[b] ? 1 : 0;
        return;
    }
    std::fill(loudest, loudest + bands, 0);
    for (int channel = 1; channel < channels; ++channel) {
        const float *energy = forecastEnergy + std::size_t(channel) * std::size_t(bands);
        for (int b = 0; b < bands; ++b) {
            const float best = forecastEnergy[loudest[b] * bands + b];
            loudest[b] = energy[b] > best ? channel : loudest[b];
        }
    }
}

} // namespace

void ShiftStages::chainPrediction()
{
    // Band by band upwards: each band's phase comes from the outputs just predicted below it, so
    // this loop runs in order. Every other channel is then phase-locked to the loudest one.
    const int longStep = m_longStep;
    auto step = [this, longStep](int b, auto withLongStep) {
        const std::size_t at = std::size_t(b);
        const int loudest = m_loudest[at];
        float *outRe = outputReal(loudest);
        float *outIm = outputImaginary(loudest);
        float re = m_aboveReal[at] + outRe[b - 1] * m_downReal[at] - outIm[b - 1] * m_downImaginary[at];
        float im = m_aboveImaginary[at] + outRe[b - 1] * m_downImaginary[at] + outIm[b - 1] * m_downReal[at];
        if constexpr (decltype(withLongStep)::value) {
            re += outRe[b - longStep] * m_downLongReal[at] - outIm[b - longStep] * m_downLongImaginary[at];
            im += outRe[b - longStep] * m_downLongImaginary[at] + outIm[b - longStep] * m_downLongReal[at];
        }
        const float lockRe = forecastReal(loudest)[b];
        const float lockIm = forecastImaginary(loudest)[b];
        shape(re, im, forecastEnergy(loudest)[b], lockRe, lockIm);
        outRe[b] = re;
        outIm[b] = im;
        // The other channels in turn, without a branch on which one is the loudest.
        for (int other = 1; other < m_channels; ++other) {
            const int channel = loudest + other - (loudest + other >= m_channels ? m_channels : 0);
            const float ownRe = forecastReal(channel)[b];
            const float ownIm = forecastImaginary(channel)[b];
            // loudest output × own forecast input × conj(loudest forecast input)
            const float relRe = ownRe * lockRe + ownIm * lockIm;
            const float relIm = ownIm * lockRe - ownRe * lockIm;
            float lockedRe = re * relRe - im * relIm;
            float lockedIm = re * relIm + im * relRe;
            shape(lockedRe, lockedIm, forecastEnergy(channel)[b], ownRe, ownIm);
            outputReal(channel)[b] = lockedRe;
            outputImaginary(channel)[b] = lockedIm;
        }
    };
    const int split = std::min(longStep, m_bands);
    if (m_channels == 2) {
        chainStereo(split);
        return;
    }
    for (int b = 0; b < split; ++b)
        step(b, std::false_type{});
    for (int b = split; b < m_bands; ++b)
        step(b, std::true_type{});
}

void ShiftStages::predict(float stretchFactor, std::mt19937 &random)
{
    const float stretch = std::max(stretchFactor, spectral::kMinimumStretch);
    const bool drawn = stretch > spectral::kRandomStretchAbove;
    if (drawn) {
        // Draws in band order, per band first the downward-looking one, then the upward one.
        for (int b = 0; b < m_bands; ++b) {
            if (b > 0)
                m_stepDown[std::size_t(b)] = drawStep(random, stretch);
            if (b < m_bands - 1)
                m_stepUp[std::size_t(b)] = drawStep(random, stretch);
        }
    } else {
        std::fill(m_stepDown.begin(), m_stepDown.end(), stretch);
        std::fill(m_stepUp.begin(), m_stepUp.end(), stretch);
    }

    findLoudest(m_channels, m_bands, m_forecastEnergy.data(), m_loudest.data());
    relateLoudest(!drawn && stretch == 1.0f, !drawn);
    m_relatedBelowUpTo = 0; // the next block's forecast takes them again
    chainPrediction();
}

} // namespace zolv::audio
