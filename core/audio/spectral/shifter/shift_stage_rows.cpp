/*
 * Sizes and resets the working storage of ShiftStages and moves spectra between interleaved
 * complex arrays and separate real and imaginary rows. configure has to run first, since the
 * loads, the store and the clears rely on the sizes it sets. A frame's spectra are then split into
 * the input and previous rows, and the output rows are joined back into complex values. Between
 * frames the input can become the previous spectrum by a swap, or be refilled from it by a copy.
 */
#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/shifter/shift_band_recursions.h"
#include "core/audio/spectral/shifter/shift_band_rows.h"

#include "core/audio/spectral/fft/complex_math.h"
#include "core/audio/spectral/fft/fft_tables.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

// ShiftStages' rows: configure allocates them; the spectra are loaded into them and stored from them.

namespace {

using namespace band_recursions;

void splitParts(const std::complex<float> *values, int count, float *real, float *imaginary)
{
    for (int k = 0; k < count; ++k) {
        real[k] = values[k].real();
        imaginary[k] = values[k].imag();
    }
}

} // namespace

void ShiftStages::configure(int channels, int bands, int fftLength, int hop, float lobeBands)
{
    m_channels = channels;
    m_bands = bands;
    // Padding lies on both sides of each channel's bands, so lookups slightly outside the spectrum
    // read zeros instead of a neighbouring channel.
    m_paddedStride = bands + 2 * kRowPadding;
    m_fftLength = fftLength;
    // The transform length in hops, rounded to the nearest whole number: a length of 4096 with a
    // hop of 1024 gives 4. hop must not be 0.
    m_longStep = int(std::round(float(fftLength) / float(hop)));
    m_lobeBands = lobeBands;
    // Wider lobes give a smaller slew: lobeBands of 4 gives 1 / (1 + 2), about 0.33, and the
    // powers below then use a base of about 0.67.
    m_smoothingSlew = 1.0f / (1.0f + 0.5f * lobeBands);
    m_smoothingPowers.assign(std::size_t(bands), 0.0f);
    fillPowers(m_smoothingPowers.data(), bands, 1.0f - m_smoothingSlew);

    const std::size_t paddedSize = std::size_t(channels) * std::size_t(m_paddedStride);
    const std::size_t plainSize = std::size_t(channels) * std::size_t(bands);
    for (std::vector<float> *rows : {&m_inputReal, &m_inputImaginary, &m_previousReal, &m_previousImaginary,
                                     &m_outputReal, &m_outputImaginary, &m_energy, &m_rawEnergy})
        rows->assign(paddedSize, 0.0f);
    // These rows have no padding, so an index below 0 or past the last band must not be used on
    // them.
    for (std::vector<float> *rows : {&m_forecastEnergy, &m_forecastReal, &m_forecastImaginary})
        rows->assign(plainSize, 0.0f);
    for (std::vector<float> *row :
         {&m_bandEnergy, &m_smoothedEnergy, &m_source, &m_gradient, &m_sourceFraction, &m_stepDown, &m_stepUp,
          &m_formantGain, &m_aboveReal, &m_aboveImaginary, &m_loudEmptyReal, &m_loudEmptyImaginary,
          &m_lockFactorReal, &m_lockFactorImaginary,
          &m_lockOwnReal, &m_lockOwnImaginary, &m_erodePowers, &m_laneMajorSmoothed, &m_laneMajorEnvelope})
        row->assign(std::size_t(bands), 0.0f);
    // The relations: with two channels, both channels' rows (channel c's at c × bands).
    for (std::vector<float> *rows : {&m_downReal, &m_downImaginary, &m_downLongReal, &m_downLongImaginary,
                                     &m_oneAboveReal, &m_oneAboveImaginary, &m_longAboveReal, &m_longAboveImaginary})
        rows->assign(std::size_t(bands) * (channels == 2 ? 2 : 1), 0.0f);
    m_sourceLow.assign(std::size_t(bands), 0);
    // The extra kSegmentRun entries take the overrun of buildSourceMap, whose claims write whole
    // runs and may start one at the last band.
    for (std::vector<float> *row :
         {&m_bandSegmentFrom, &m_bandSegmentInverseBend, &m_bandSegmentOffset, &m_bandSegmentDelta})
        row->assign(std::size_t(bands) + kSegmentRun, 0.0f);
    m_formantSourceLow.assign(std::size_t(bands), 0);
    m_formantSourceFraction.assign(std::size_t(bands), 0.0f);
    m_formantSourceInside.assign(std::size_t(bands), 0);
    m_formantSourceKey = {};
    m_bandFrequency.resize(std::size_t(bands));
    for (int b = 0; b < bands; ++b)
        m_bandFrequency[std::size_t(b)] = frequencyOfBand(float(b));
    for (SourceSplit *split : {&m_oneBelow, &m_longBelow}) {
        split->low.assign(std::size_t(bands), 0);
        split->fraction.assign(std::size_t(bands), 0.0f);
    }
    // Room for whole words of flags: the bytes past the bands stay 0.
    m_quietBands.assign((std::size_t(bands) + 63) / 64 + 1, 0);
    // Rounded up to a multiple of 64 without a spare word: 100 bands take 128 entries.
    m_localMaximum.assign((std::size_t(bands) + 63) / 64 * 64, 0);
    m_loudest.assign(std::size_t(bands), 0);
    // Runs are at least two bands apart: an odd count of bands holds (bands + 1) / 2 of them.
    const std::size_t mostRuns = (std::size_t(bands) + 1) / 2;
    m_peaks.assign(mostRuns, SpectralPeak{});
    m_mergedPeaks.assign(mostRuns, SpectralPeak{});
    m_peakLoudest.assign(mostRuns + 1, 0); // the peak scan writes one slot past the last run
    m_peakCentres.assign(mostRuns, 0.0f);
    // With no peaks, buildSourceMap yields the identity map, so every band is its own source until
    // peaks are found.
    m_peakCount = 0;
    m_formantEnvelope.assign(std::size_t(bands) + 2 + 2 * kRowPadding, 0.0f);

    // The phase a component at a band's centre advances in one hop: a running product from band to
    // band in single precision.
    m_rotationReal.assign(std::size_t(bands), 0.0f);
    m_rotationImaginary.assign(std::size_t(bands), 0.0f);
    // Turns per hop from one band to the next. Band b is centred at b + 0.5, hence the half step
    // in the first factor: with a hop of a quarter of the length, band 0 turns by 45 degrees, band
    // 1 by 135.
    const double hopTurns = double(hop) / double(fftLength);
    const UnitPhasor first = unitPhasor(2.0 * std::numbers::pi * 0.5 * hopTurns);
    const UnitPhasor step = unitPhasor(2.0 * std::numbers::pi * hopTurns);
    ComplexFloat factor{first.real, first.imaginary};
    for (int b = 0; b < bands; ++b) {
        m_rotationReal[std::size_t(b)] = factor.real();
        m_rotationImaginary[std::size_t(b)] = factor.imag();
        factor = multiply(factor, ComplexFloat{step.real, step.imaginary});
    }
    clearFundamental();
    m_relatedBelowUpTo = 0;
}

// Zeroes the spectra and energies, padding included, and keeps all sizes. The fundamental's sums
// are left alone; clearFundamental resets those.
void ShiftStages::clearBins()
{
    for (std::vector<float> *rows : {&m_inputReal, &m_inputImaginary, &m_previousReal, &m_previousImaginary,
                                     &m_outputReal, &m_outputImaginary, &m_energy, &m_rawEnergy})
        std::fill(rows->begin(), rows->end(), 0.0f);
    m_relatedBelowUpTo = 0;
}

void ShiftStages::clearFundamental()
{
    m_fundamentalWeighted = 0.0f;
    m_fundamentalWeight = 0.0f;
}

// Reads m_bands values from spectrum and leaves the row's padding untouched, so it stays zero.
void ShiftStages::loadInput(int channel, const std::complex<float> *spectrum)
{
    splitParts(spectrum, m_bands, inputReal(channel), inputImaginary(channel));
}

void ShiftStages::loadPrevious(int channel, const std::complex<float> *spectrum)
{
    splitParts(spectrum, m_bands, previousReal(channel), previousImaginary(channel));
}

void ShiftStages::storeOutput(int channel, std::complex<float> *spectrum) const
{
    // Skips the earlier channels' whole strides and then this row's left padding: band 0 of
    // channel 1 lies at bands + 3 * kRowPadding.
    const std::size_t row = std::size_t(channel) * std::size_t(m_paddedStride) + kRowPadding;
    const float *real = m_outputReal.data() + row;
    const float *imaginary = m_outputImaginary.data() + row;
    for (int b = 0; b < m_bands; ++b)
        spectrum[b] = {real[b], imaginary[b]};
}

// Afterwards the input rows hold the older previous spectrum, so they need loading before they are
// read as the new input. Row pointers taken before the swap now refer to the other role.
void ShiftStages::keepInputAsPrevious()
{
    // The rows trade places (their padding is zero in both): no copy.
    std::swap(m_inputReal, m_previousReal);
    std::swap(m_inputImaginary, m_previousImaginary);
}

// Unlike the swap, this leaves both sets of rows holding the same spectrum. The copy covers every
// channel with its padding and relies on configure having given both sets equal sizes.
void ShiftStages::inputFromPrevious()
{
    std::copy(m_previousReal.begin(), m_previousReal.end(), m_inputReal.begin());
    std::copy(m_previousImaginary.begin(), m_previousImaginary.end(), m_inputImaginary.begin());
}

} // namespace zolv::audio
