#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/shifter/shift_band_rows.h"

#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/target_clones.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace zolv::audio {

// The peak stage: the runs above the smoothed energy, their lobe centres and the harmonic gaps filled.

namespace {

using namespace band_rows;

// ln x for a positive normal x, within 2e-7 of it relatively, and within 1e-7 absolutely for x in
// [½, 2): x = m·2^e with m in [√½, √2), ln m = 2·atanh(t) for t = (m - 1)/(m + 1), |t| < 0.172,
// from its series to t⁹. Only arithmetic and bit operations, so that a loop over many values
// vectorises.
[[gnu::always_inline]] inline float logarithm(float x)
{
    const std::uint32_t bits = __builtin_bit_cast(std::uint32_t, x);
    // The exponent taken such that the mantissa lands in [√½, √2): 0x3f3504f3 is √½.
    const std::uint32_t shifted = bits - 0x3f3504f3u;
    const int exponent = int(shifted) >> 23;
    const float mantissa = __builtin_bit_cast(float, (shifted & 0x007fffffu) + 0x3f3504f3u);
    const float t = (mantissa - 1.0f) / (mantissa + 1.0f);
    const float t2 = t * t;
    const float series = 1.0f + t2 * (1.0f / 3.0f + t2 * (1.0f / 5.0f + t2 * (1.0f / 7.0f + t2 * (1.0f / 9.0f))));
    return float(exponent) * std::numbers::ln2_v<float> + 2.0f * t * series;
}

// The centre of the main lobe around each loudest band, a parabola through the logarithms of the
// band's energy and its neighbours' (a main lobe is close to a Gaussian; a run's centroid would
// lean towards the louder neighbour). Two logarithms of ratios give the parabola's differences
// log(below) - log(above) and log(below) - 2·log(centre) + log(above). The bands at either end
// keep their own position. Built for x86-64-v3 as well as the baseline.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void peakCentres(int count, const int *__restrict loudest, const float *__restrict energy, int bands,
                 float *__restrict centres)
{
    const float floor = spectral::kPeakLogFloor;
    for (int p = 0; p < count; ++p) {
        const int band = loudest[p];
        // A flag as an int and the neighbours' indices by selects: a bool, or std::min and std::max
        // (which return references), keep the loop from vectorising.
        const int inside = (band > 0) & (band + 1 < bands);
        const int lower = band > 0 ? band - 1 : 0;
        const int upper = band + 1 < bands ? band + 1 : bands - 1;
        const float below = energy[lower] + floor;
        const float centre = energy[band] + floor;
        const float above = energy[upper] + floor;
        const float curvature = logarithm((below / centre) * (above / centre));
        const float offset = std::clamp(0.5f * logarithm(below / above) / curvature, -0.5f, 0.5f);
        centres[p] = float(band) + (inside != 0 && curvature < 0.0f ? offset : 0.0f);
    }
}

} // namespace

void ShiftStages::collectPeaks(const ShiftSettings &settings)
{
    // Each run of bands above the smoothed energy gives a peak at its loudest band (the first of
    // equals). Which bands lie above is found for all of them at once; then one pass over the bands
    // without a branch that depends on them: in noise the runs are short and of random length, and
    // a branch per run or per band would be mispredicted at random. Every band writes the running
    // loudest into the next slot; a run's last band leaves it there.
    const float *__restrict band = m_bandEnergy.data();
    const float *__restrict smoothed = m_smoothedEnergy.data();
    std::uint8_t *__restrict above = m_localMaximum.data(); // free until the fundamental estimate
    const int bands = m_bands;
    for (int b = 0; b < bands; ++b)
        above[b] = band[b] > smoothed[b] ? 1 : 0;
    int *loudestBands = m_peakLoudest.data(); // one slot beyond the most runs the bands can hold
    int count = 0;
    int loudest = 0;
    // Energies are sums of squares, never negative: their bit patterns order as their values do,
    // and the running maximum stays in integer registers, where a select needs no branch. Between
    // runs it runs on unread; a run's first band starts it again from below every energy (-1).
    std::int32_t loudestEnergy = 0;
    int previous = 0; // whether the band before lies above
    int inRun = bands > 0 ? above[0] : 0;
    auto step = [&](int b, int following) __attribute__((always_inline)) {
        const std::int32_t e = std::bit_cast<std::int32_t>(band[b]);
        const std::int32_t sofar = loudestEnergy | -(inRun & (previous ^ 1));
        // A later band of a run takes over only with strictly more: the first of equals stays.
        // (A mask, not a select: the compiler would branch on it.)
        const int louder = -int(e > sofar);
        loudest ^= (loudest ^ b) & louder;
        loudestEnergy = std::max(e, sofar);
        loudestBands[count] = loudest;
        count += inRun & (following ^ 1);
        previous = inRun;
        inRun = following;
    };
    for (int b = 0; b + 1 < bands; ++b)
        step(b, above[b + 1]);
    if (bands > 0)
        step(bands - 1, 0);
    float *centres = m_peakCentres.data();
    peakCentres(count, loudestBands, band, bands, centres);
    for (int p = 0; p < count; ++p) {
        const float mapped = pitchMap(frequencyOfBand(centres[p]), settings.pitchRatio, settings.tonalityLimit);
        m_peaks[std::size_t(p)] = {centres[p], bandOfFrequency(mapped)};
    }
    m_peakCount = count;
    fillHarmonicGaps(settings);
}

[[gnu::always_inline]] inline float ShiftStages::peakEnergy(float centre) const
{
    return m_bandEnergy[std::size_t(std::clamp(int(centre + 0.5f), 0, m_bands - 1))];
}

float ShiftStages::harmonicSpacing(float audible, float highest) const
{
    // The audible peaks of a harmonic tone all sit on multiples of one spacing: the loudest peak's
    // frequency over the smallest divisor whose comb holds every one of them. A lone partial, or
    // two (which the comb of any common divisor holds), proves nothing.
    const SpectralPeak *peaks = m_peaks.data();
    int loudest = 0;
    int audibleCount = 0;
    for (int p = 0; p < m_peakCount; ++p) {
        loudest = peakEnergy(peaks[p].input) > peakEnergy(peaks[loudest].input) ? p : loudest;
        audibleCount += peakEnergy(peaks[p].input) >= audible ? 1 : 0;
    }
    if (audibleCount < spectral::kCombLeastPeaks)
        return 0.0f;
    const float loudestFrequency = frequencyOfBand(peaks[loudest].input);
    const float closest = m_lobeBands / float(m_fftLength);
    for (int divisor = 1; divisor <= spectral::kCombLargestDivisor; ++divisor) {
        const float spacing = loudestFrequency / float(divisor);
        if (spacing < closest || highest / spacing > float(m_bands))
            break;
        bool holdsAll = true;
        for (int p = 0; p < m_peakCount && holdsAll; ++p) {
            if (!(peakEnergy(peaks[p].input) >= audible))
                continue;
            const float harmonic = frequencyOfBand(peaks[p].input) / spacing;
            holdsAll = harmonic > 0.5f && std::abs(harmonic - std::round(harmonic)) <= spectral::kCombTolerance;
        }
        // A tone loudest at its fundamental, the common voice, keeps the peaks its runs give:
        // teeth added there made such tones less clean.
        if (holdsAll)
            return divisor > 1 ? spacing : 0.0f;
    }
    return 0.0f;
}

void ShiftStages::fillHarmonicGaps(const ShiftSettings &settings)
{
    // A weak partial beside a loud one often sinks below the smoothed energy and is not told apart
    // as a peak; the map would then move it with its loud neighbour's offset, off the harmonic
    // series. When the peaks found make up a harmonic comb, each missing tooth up to the highest
    // audible peak that still holds some energy becomes a peak of its own.
    if (m_peakCount < spectral::kCombLeastPeaks)
        return;
    float loudestEnergy = 0.0f;
    for (int p = 0; p < m_peakCount; ++p)
        loudestEnergy = std::max(loudestEnergy, peakEnergy(m_peaks[std::size_t(p)].input));
    const float audible = loudestEnergy * spectral::kCombAudibleShare;
    float highest = 0.0f;
    for (int p = 0; p < m_peakCount; ++p) {
        if (peakEnergy(m_peaks[std::size_t(p)].input) >= audible)
            highest = frequencyOfBand(m_peaks[std::size_t(p)].input);
    }
    const float spacing = harmonicSpacing(audible, highest);
    // Teeth help only where the shifted partials stay resolved: closer than a main lobe, their
    // lobes merge at the output whatever the map.
    if (!(spacing > 0.0f) || spacing * settings.pitchRatio * float(m_fftLength) < m_lobeBands)
        return;

    const int lastHarmonic = int(std::round(highest / spacing));
    const int capacity = int(m_peaks.size());
    int merged = 0;
    int next = 0; // the next found peak to copy
    auto copyFoundBelow = [&](float frequency) {
        while (next < m_peakCount && frequencyOfBand(m_peaks[std::size_t(next)].input) < frequency && merged < capacity)
            m_mergedPeaks[std::size_t(merged++)] = m_peaks[std::size_t(next++)];
    };
    for (int harmonic = 1; harmonic <= lastHarmonic; ++harmonic) {
        // Every found peak below half a spacing above the tooth goes first; the last of them,
        // when it lies within half a spacing below, is the tooth itself. Otherwise the tooth
        // comes next in ascending order.
        const float frequency = float(harmonic) * spacing;
        copyFoundBelow(frequency + 0.5f * spacing);
        const bool found =
            merged > 0 && frequencyOfBand(m_mergedPeaks[std::size_t(merged - 1)].input) > frequency - 0.5f * spacing;
        const float band = bandOfFrequency(frequency);
        if (found || !(peakEnergy(band) >= audible) || merged == capacity)
            continue;
        m_mergedPeaks[std::size_t(merged++)] = {
            band, bandOfFrequency(pitchMap(frequency, settings.pitchRatio, settings.tonalityLimit))};
    }
    copyFoundBelow(std::numeric_limits<float>::infinity());
    std::copy(m_mergedPeaks.begin(), m_mergedPeaks.begin() + merged, m_peaks.begin());
    m_peakCount = merged;
}

} // namespace zolv::audio
