// The spectral stages of one shifter block: rotation, energies, peaks, source map, formants,
// forecast and the main phase prediction.
#include "core/audio/spectral/spectral_pitch_shifter.h"

#include "core/audio/spectral/fft_tables.h"
#include "core/audio/spectral/spectral_constants.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

// Linear interpolation of a per-band quantity at a fractional band; bands outside 0..count-1
// read as zero.
template<typename Value, typename Read>
Value fractionalLookup(Read read, int count, float position)
{
    // Anything two bands beyond either end reads zero; clamping keeps the index conversion defined.
    const float clamped = std::clamp(position, -2.0f, float(count) + 1.0f);
    // floor without a library call: truncate, then step down for negative fractions.
    int low = int(clamped);
    if (float(low) > clamped)
        --low;
    const float fraction = clamped - float(low);
    const Value zero{};
    const Value a = (low >= 0 && low < count) ? read(low) : zero;
    const Value b = (low + 1 >= 0 && low + 1 < count) ? read(low + 1) : zero;
    return a + (b - a) * fraction;
}

// Gives a prediction the forecast energy; a prediction with almost no magnitude takes the phase
// of the forecast input.
ComplexFloat shape(ComplexFloat phase, float energy, ComplexFloat forecastInput)
{
    float norm = squaredMagnitude(phase);
    if (norm <= spectral::kShapeFloor) {
        phase = forecastInput;
        norm = squaredMagnitude(forecastInput) + spectral::kShapeFloor;
    }
    return scaled(phase, std::sqrt(energy / norm));
}

} // namespace

float SpectralPitchShifter::frequencyOfBand(float band) const
{
    return (band + 0.5f) / float(m_engine.fftLength());
}

float SpectralPitchShifter::bandOfFrequency(float frequency) const
{
    return frequency * float(m_engine.fftLength()) - 0.5f;
}

float SpectralPitchShifter::pitchMap(float frequency) const
{
    if (frequency <= tonalityLimit)
        return frequency * pitchRatio;
    return frequency + (pitchRatio - 1.0f) * tonalityLimit;
}

float SpectralPitchShifter::draw(float stretch)
{
    const float unit = float(m_random() >> 8) * (1.0f / 16777216.0f);
    const float low = 4.0f - stretch;
    return low + unit * (stretch - low);
}

void SpectralPitchShifter::rotate()
{
    // The phase that a component at the band's centre advances in one hop.
    const double hopTurns = double(m_engine.hop()) / double(m_engine.fftLength());
    const UnitPhasor first = unitPhasor(2.0 * std::numbers::pi * 0.5 * hopTurns);
    const UnitPhasor step = unitPhasor(2.0 * std::numbers::pi * hopTurns);
    const ComplexFloat stepFactor{step.real, step.imaginary};
    ComplexFloat factor{first.real, first.imaginary};
    for (int b = 0; b < m_bands; ++b) {
        for (int channel = 0; channel < m_channels; ++channel) {
            ShiftBin &bin = row(channel)[b];
            bin.output = multiply(bin.output, factor);
            bin.previous = multiply(bin.previous, factor);
        }
        factor = multiply(factor, stepFactor);
    }
}

void SpectralPitchShifter::trackEnergy()
{
    for (int b = 0; b < m_bands; ++b) {
        float sum = 0.0f;
        for (int channel = 0; channel < m_channels; ++channel) {
            ShiftBin &bin = row(channel)[b];
            bin.energy = squaredMagnitude(bin.input);
            sum += bin.energy;
        }
        m_bandEnergy[std::size_t(b)] = sum;
    }
    if (!m_schedule.frequencyMapActive) {
        for (int b = 0; b < m_bands; ++b)
            m_sourceMap[std::size_t(b)] = {float(b), 1.0f};
        return;
    }

    m_smoothedEnergy = m_bandEnergy;
    m_smoothingCarry = 0.0f;
    // Smoothed over about one main lobe: wider, and the weaker partials of a low voice sink below
    // the spread of their louder neighbours and are no longer told apart as peaks.
    const float slew = 1.0f / (1.0f + 0.5f * m_lobeBands);
    for (int stage = 1; stage <= 2; ++stage) {
        float e = m_smoothingCarry;
        for (int b = m_bands - 1; b >= 0; --b) {
            e += (m_smoothedEnergy[std::size_t(b)] - e) * slew;
            m_smoothedEnergy[std::size_t(b)] = e;
        }
        for (int b = 0; b < m_bands; ++b) {
            e += (m_smoothedEnergy[std::size_t(b)] - e) * slew;
            m_smoothedEnergy[std::size_t(b)] = e;
        }
        m_smoothingCarry = e;
    }
}

void SpectralPitchShifter::collectPeaks()
{
    m_peakCount = 0;
    int b = 0;
    while (b < m_bands) {
        if (!(m_bandEnergy[std::size_t(b)] > m_smoothedEnergy[std::size_t(b)])) {
            ++b;
            continue;
        }
        int loudest = b;
        int k = b;
        while (k < m_bands && m_bandEnergy[std::size_t(k)] > m_smoothedEnergy[std::size_t(k)]) {
            if (m_bandEnergy[std::size_t(k)] > m_bandEnergy[std::size_t(loudest)])
                loudest = k;
            ++k;
        }
        const float centre = peakCentre(loudest);
        assert(std::size_t(m_peakCount) < m_peaks.size());
        m_peaks[std::size_t(m_peakCount++)] = {centre, bandOfFrequency(pitchMap(frequencyOfBand(centre)))};
        b = k + 1;
    }
}

float SpectralPitchShifter::peakCentre(int band) const
{
    // A main lobe is close to a Gaussian, so a parabola through the logarithms of the loudest band
    // and its neighbours finds its centre; a run's centroid leans towards the louder neighbour.
    if (band == 0 || band + 1 >= m_bands)
        return float(band);
    auto level = [this](int k) { return std::log(m_bandEnergy[std::size_t(k)] + spectral::kPeakLogFloor); };
    const float below = level(band - 1);
    const float centre = level(band);
    const float above = level(band + 1);
    const float curvature = below - 2.0f * centre + above;
    if (!(curvature < 0.0f))
        return float(band);
    return float(band) + std::clamp(0.5f * (below - above) / curvature, -0.5f, 0.5f);
}

void SpectralPitchShifter::buildSourceMap()
{
    if (m_peakCount == 0) {
        for (int b = 0; b < m_bands; ++b)
            m_sourceMap[std::size_t(b)] = {float(b), 1.0f};
        return;
    }
    const SpectralPeak &first = m_peaks[0];
    const int firstEnd = std::min(m_bands, int(std::ceil(first.output)));
    for (int b = 0; b < firstEnd; ++b)
        m_sourceMap[std::size_t(b)] = {float(b) + first.input - first.output, 1.0f};

    for (int p = 0; p + 1 < m_peakCount; ++p) {
        const SpectralPeak &lower = m_peaks[std::size_t(p)];
        const SpectralPeak &upper = m_peaks[std::size_t(p + 1)];
        const float span = upper.output - lower.output;
        const float lowerOffset = lower.input - lower.output;
        const float delta = (upper.input - upper.output) - lowerOffset;
        // Each peak keeps its own offset over its main lobe, so every band of the lobe moves with
        // the partial; the smoothstep bends the map only between the lobes.
        const float lobe = std::min(m_lobeBands, spectral::kLobeShareOfPeakGap * span);
        const float bend = span - 2.0f * lobe;
        const int begin = std::max(0, int(std::ceil(lower.output)));
        const int end = std::min(m_bands, int(std::ceil(upper.output)));
        for (int b = begin; b < end; ++b) {
            const float r = std::clamp((float(b) - lower.output - lobe) / bend, 0.0f, 1.0f);
            m_sourceMap[std::size_t(b)] = {float(b) + lowerOffset + r * r * (3.0f - 2.0f * r) * delta,
                                           1.0f + 6.0f * r * (1.0f - r) * delta / bend};
        }
    }

    const SpectralPeak &last = m_peaks[std::size_t(m_peakCount - 1)];
    for (int b = std::max(0, int(last.output)); b < m_bands; ++b)
        m_sourceMap[std::size_t(b)] = {float(b) + last.input - last.output, 1.0f};
}

void SpectralPitchShifter::formantStage()
{
    float *envelope = m_formantEnvelope.data();
    for (int b = 0; b < m_bands; ++b) {
        float sum = 0.0f;
        for (int channel = 0; channel < m_channels; ++channel)
            sum += row(channel)[b].energy;
        envelope[b] = sum;
    }
    m_fundamentalBands = formantBase > 0.0f ? formantBase * float(m_engine.fftLength()) - 0.5f
                                            : guessFundamental();

    // Peak-hold then erode with a per-band decay tied to the fundamental, so the envelope bridges
    // the gaps between harmonics. A fundamental below half a band gives no usable decay: the
    // envelope stays as measured.
    const float decay = 1.0f - 1.0f / (0.5f * m_fundamentalBands + 1.0f);
    if (decay > 0.0f) {
        float e = 0.0f;
        for (int pass = 0; pass < 2; ++pass) {
            for (int b = m_bands - 1; b >= 0; --b)
                envelope[b] = e = std::max(envelope[b], e * decay);
            for (int b = 0; b < m_bands; ++b)
                envelope[b] = e = std::max(envelope[b], e * decay);
        }
        const float growth = 1.0f / decay;
        for (int pass = 0; pass < 2; ++pass) {
            for (int b = m_bands - 1; b >= 0; --b)
                envelope[b] = e = std::min(envelope[b], e * growth);
            for (int b = 0; b < m_bands; ++b)
                envelope[b] = e = std::min(envelope[b], e * growth);
        }
    }

    for (int b = 0; b < m_bands; ++b) {
        float frequency = frequencyOfBand(float(b));
        if (formantCompensation)
            frequency = pitchMap(frequency);
        float target = frequency * formantRatioInverse;
        if (!(target <= tonalityLimit))
            target = frequency + (1.0f - formantRatio) * tonalityLimit;
        const float x = bandOfFrequency(target);
        // The two zero entries past the end serve positions up to bands.
        const float level = x < 0.0f ? 0.0f
                                     : fractionalLookup<float>([envelope](int k) { return envelope[k]; },
                                                               m_bands + 2, std::min(x, float(m_bands)));
        const float ratio = level / (envelope[b] + spectral::kFormantFloor);
        for (int channel = 0; channel < m_channels; ++channel)
            row(channel)[b].energy *= ratio;
    }
}

float SpectralPitchShifter::guessFundamental()
{
    const float *envelope = m_formantEnvelope.data();
    int top = 0;
    int second = 0;
    int third = 0;
    for (int b = 1; b + 1 < m_bands; ++b) {
        const float value = envelope[b];
        if (!(value >= envelope[b - 1] && value > envelope[b + 1] && value > envelope[third]))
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
    int estimate = top;
    auto refine = [&estimate](int other) {
        const int difference = std::abs(estimate - other);
        if (estimate / 8 < difference && difference < estimate * 7 / 8) {
            estimate %= difference;
            return true;
        }
        return false;
    };
    if (envelope[second] > 0.1f * envelope[top] && refine(second)
        && envelope[third] > 0.01f * envelope[top]) {
        refine(third);
    }

    const float weight = envelope[top];
    m_fundamentalWeighted += (float(estimate) * weight - m_fundamentalWeighted) * spectral::kFundamentalAveraging;
    m_fundamentalWeight += (weight - m_fundamentalWeight) * spectral::kFundamentalAveraging;
    return m_fundamentalWeighted / (m_fundamentalWeight + spectral::kFundamentalFloor);
}

void SpectralPitchShifter::forecast()
{
    for (int channel = 0; channel < m_channels; ++channel) {
        ShiftBin *bins = row(channel);
        BinForecast *forecasts = forecastRow(channel);
        auto energyAt = [bins](int k) { return bins[k].energy; };
        auto rawEnergyAt = [bins](int k) { return squaredMagnitude(bins[k].input); };
        auto inputAt = [bins](int k) { return bins[k].input; };
        auto previousAt = [bins](int k) { return bins[k].previous; };
        for (int b = 0; b < m_bands; ++b) {
            const BinSource &source = m_sourceMap[std::size_t(b)];
            const float previousEnergy = forecasts[b].energy;
            const float energy = std::max(source.gradient, 0.0f)
                                 * fractionalLookup<float>(energyAt, m_bands, source.source);
            forecasts[b].energy = energy;
            forecasts[b].input = fractionalLookup<ComplexFloat>(inputAt, m_bands, source.source);
            const ComplexFloat previous = fractionalLookup<ComplexFloat>(previousAt, m_bands, source.source);
            const ComplexFloat advanced = multiply(bins[b].output, multiplyConjugate(forecasts[b].input, previous));
            float norm = std::max(previousEnergy, energy) + spectral::kForecastFloor;
            if (m_schedule.formantsActive) {
                // The advance carries the raw input's magnitude while the energies carry the formant
                // weighting: scale the divisor back to raw terms, or the forecast follows the
                // weighting instead of the previous output.
                const float raw = std::max(source.gradient, 0.0f)
                                  * fractionalLookup<float>(rawEnergyAt, m_bands, source.source);
                norm *= (raw + spectral::kForecastFloor) / (energy + spectral::kForecastFloor);
            }
            bins[b].output = {advanced.real() / norm, advanced.imag() / norm};
        }
    }
}

void SpectralPitchShifter::predict()
{
    const float stretch = std::max(m_schedule.stretchFactor, spectral::kMinimumStretch);
    const bool random = stretch > spectral::kRandomStretchAbove;
    const int longStep = int(std::round(float(m_engine.fftLength()) / float(m_engine.hop())));
    const float longStepF = float(longStep);

    for (int stage = 0; stage < spectral::kPredictionStages; ++stage) {
        const int begin = m_bands * stage / spectral::kPredictionStages;
        const int end = m_bands * (stage + 1) / spectral::kPredictionStages;
        for (int b = begin; b < end; ++b) {
            int loudest = 0;
            for (int channel = 1; channel < m_channels; ++channel) {
                if (forecastRow(channel)[b].energy > forecastRow(loudest)[b].energy)
                    loudest = channel;
            }
            ShiftBin *bins = row(loudest);
            const BinForecast *forecasts = forecastRow(loudest);
            auto input = [this, bins](float position) {
                return fractionalLookup<ComplexFloat>([bins](int k) { return bins[k].input; }, m_bands,
                                                      position);
            };

            // The same bin one hop on (its forecast), weighted like the neighbours' terms: the
            // forecast input times the conjugate of the input at the bin's own source.
            ComplexFloat phase = scaled(bins[b].output, squaredMagnitude(forecasts[b].input));
            if (b > 0) {
                const float step = random ? draw(stretch) : stretch;
                const float source = m_sourceMap[std::size_t(b)].source;
                phase += multiply(bins[b - 1].output,
                                  multiplyConjugate(forecasts[b].input, input(source - step)));
                if (b >= longStep) {
                    phase += multiply(bins[b - longStep].output,
                                      multiplyConjugate(forecasts[b].input, input(source - longStepF * step)));
                }
            }
            if (b < m_bands - 1) {
                const float step = random ? draw(stretch) : stretch;
                const float source = m_sourceMap[std::size_t(b + 1)].source;
                phase += multiplyConjugate(
                    bins[b + 1].output, multiplyConjugate(forecasts[b + 1].input, input(source - step)));
                if (b < m_bands - longStep) {
                    const float farSource = m_sourceMap[std::size_t(b + longStep)].source;
                    phase += multiplyConjugate(
                        bins[b + longStep].output,
                        multiplyConjugate(forecasts[b + longStep].input, input(farSource - longStepF * step)));
                }
            }
            bins[b].output = shape(phase, forecasts[b].energy, forecasts[b].input);

            // Lock every other channel's phase to the loudest one in this bin.
            for (int channel = 0; channel < m_channels; ++channel) {
                if (channel == loudest)
                    continue;
                const BinForecast &own = forecastRow(channel)[b];
                const ComplexFloat locked =
                    multiply(bins[b].output, multiplyConjugate(own.input, forecasts[b].input));
                row(channel)[b].output = shape(locked, own.energy, own.input);
            }
        }
    }
}

} // namespace zolv::audio
