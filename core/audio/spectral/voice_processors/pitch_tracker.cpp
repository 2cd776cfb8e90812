/*
 * Each input sample passes a low-pass and an energy follower, and one in every `decimation`
 * samples enters a doubled ring that is read newest first. When the analysis countdown runs out,
 * analyse turns that history into normalised differences per lag, picks a dip, converts its lag to
 * a pitch and rejects signals that do not look like a voice. The geometry fixes all buffer sizes
 * and loop bounds, so the sums can read the history without range checks. One instance serves one
 * channel, since filter, ring and countdown carry over between pushes.
 */
#include "core/audio/spectral/voice_processors/pitch_tracker.h"

#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/target_clones.h"
#include "core/audio/voice/voice_dsp_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::audio {

using namespace spectral;

// For 48000 Hz and a decimation of 4, the decimated rate is 12000 Hz: window 120, maximum lag 150,
// minimum lag 12, hop 24 and history 150 + 120 + 3 = 273.
PitchTracker::Geometry PitchTracker::geometryFor(int sampleRate)
{
    Geometry geometry;
    const long rate = sampleRate;
    geometry.decimation = std::max(1, sampleRate / kDecimatedRate);
    const long decimation = geometry.decimation;
    // ceil(0.01 × fs / D), ceil(fs / D / 80), lround(0.002 × fs / D), floor(fs / D / 1000), in
    // exact integer arithmetic.
    const auto ceilRatio = [](long numerator, long denominator) {
        // Adding denominator - 1 rounds up for positive operands: 44100 / (80 × 3) = 183.75
        // becomes 184.
        return int((numerator + denominator - 1) / denominator);
    };
    geometry.window = ceilRatio(rate, kAnalysisWindowsPerSecond * decimation);
    geometry.maximumLag = ceilRatio(rate, kLongestPeriodHz * decimation);
    // Room for the longest lag plus the Catmull-Rom neighbours of the refinement.
    geometry.historyLength = geometry.maximumLag + geometry.window + 3;
    geometry.analysisHop = std::max(1, int(roundedRatio(rate, kAnalysesPerSecond * decimation)));
    geometry.minimumLag = int(rate / (kShortestPeriodHz * decimation));
    // The dip search reads d(lag - 1), so a minimum lag of 0 would index before the array. At 2
    // the short-lag guard in analyse, which runs from 2 to below the minimum, has no lags to test.
    if (geometry.minimumLag < 3)
        geometry.minimumLag = 2;
    return geometry;
}

// m_geometry is declared first in the class, so it is ready when the later members take their
// sizes from it. m_difference needs Lmax + 2 entries for the indices 0 … Lmax + 1.
PitchTracker::PitchTracker(int sampleRate)
    : m_geometry(geometryFor(sampleRate)),
      m_decimatedRate(double(sampleRate) / double(m_geometry.decimation)),
      m_antiAliasPole(cornerCoefficient<double>(kAntiAliasHz, sampleRate)),
      m_energyCoefficient(onePoleStep<double>(kEnergyFollowerSeconds, sampleRate)),
      m_ring(2 * std::size_t(m_geometry.historyLength), 0.0),
      m_difference(std::size_t(m_geometry.maximumLag + 2), 0.0)
{
}

void PitchTracker::reset()
{
    std::fill(std::begin(m_lowPass), std::end(m_lowPass), 0.0);
    m_energy = 0.0;
    m_decimationCounter = 0;
    m_fillCount = 0;
    // Zero makes the very first decimated sample run an analysis; it reports Unvoiced, not None,
    // because the history is not full yet.
    m_analysisCountdown = 0;
    m_writeIndex = 0;
    std::fill(m_ring.begin(), m_ring.end(), 0.0);
    std::fill(m_difference.begin(), m_difference.end(), 0.0);
}

PitchTracker::Analysis PitchTracker::push(float sample, double minimumConfidence)
{
    double filtered = sample;
    for (double &stage : m_lowPass) {
        stage += m_antiAliasPole * (filtered - stage);
        filtered = stage;
    }
    // The energy follows the unfiltered input at the full rate, so it must be updated before the
    // early return for samples dropped by the decimation.
    m_energy += m_energyCoefficient * (double(sample) * double(sample) - m_energy);

    if (++m_decimationCounter < m_geometry.decimation)
        return {};
    m_decimationCounter = 0;
    const int length = m_geometry.historyLength;
    // The index moves downwards, so higher positions hold older samples. With a history of 273,
    // stepping from 0 goes to 272 and stores the sample at 272 and 545; history() then reads 272 …
    // 544 without wrapping.
    m_writeIndex = m_writeIndex == 0 ? length - 1 : m_writeIndex - 1;
    m_ring[std::size_t(m_writeIndex)] = m_ring[std::size_t(m_writeIndex + length)] = double(float(filtered));
    m_fillCount = std::min(m_fillCount + 1, m_geometry.historyLength);

    if (m_analysisCountdown > 1) {
        --m_analysisCountdown;
        return {};
    }
    m_analysisCountdown = m_geometry.analysisHop;
    return analyse(minimumConfidence);
}

const double *PitchTracker::history() const
{
    return m_ring.data() + m_writeIndex;
}

// Handles the lags left over when fewer than kLagLanes remain. The furthest read is x[W - 1 + Lmax
// + 1], which is still inside the H = Lmax + W + 3 samples.
void PitchTracker::differenceSumsInTurn(int firstLag, int count, double *sums) const
{
    const double *x = history();
    double total[kLagLanes] = {};
    for (int n = 0; n < m_geometry.window; ++n) {
        const double now = x[n];
        for (int j = 0; j < count; ++j) {
            const double difference = now - x[n + firstLag + j];
            total[j] += difference * difference;
        }
    }
    std::copy(total, total + count, sums);
}

namespace {

// Sums of squared differences of `Blocks` × kLagLanes consecutive lags from firstLag, four lags to
// a vector: every lag's sum has an accumulator of its own, so more blocks at once keep more
// additions in flight without changing any sum's order.
template<int Blocks, int LagLanes>
[[gnu::always_inline]] inline void sumsOfBlocks(const double *x, int window, int firstLag, double *sums)
{
    using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
    // Four blocks of eight lags make 8 vectors, or 32 lags in one pass. Lane j of vector v belongs
    // to lag firstLag + 4v + j.
    constexpr int kVectors = Blocks * LagLanes / 4;
    Lanes total[kVectors] = {};
    for (int n = 0; n < window; ++n) {
        const double now = x[n];
        const Lanes current = {now, now, now, now};
        for (int v = 0; v < kVectors; ++v) {
            Lanes back;
            // The address moves by one double per n and so is not aligned to the vector; memcpy
            // makes the unaligned load valid.
            std::memcpy(&back, x + n + firstLag + 4 * v, sizeof(back));
            const Lanes difference = current - back;
            total[v] += difference * difference;
        }
    }
    // The lanes are already in ascending lag order, so the totals copy straight out; `sums` must
    // have room for Blocks × LagLanes doubles.
    std::memcpy(sums, total, sizeof(total));
}

} // namespace

// The lags side by side: each sum still adds its terms in the order of the window, but the
// additions of different lags no longer wait on each other. Built for x86-64-v3 (AVX2 with fused
// multiply-adds) as well as the baseline.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void PitchTracker::differenceSums(int firstLag, int blocks, double *sums) const
{
    // A lane count that is not a multiple of 4 would truncate kVectors and leave some lags without
    // a sum.
    static_assert(kLagLanes % 4 == 0);
    const double *x = history();
    const int window = m_geometry.window;
    switch (blocks) {
    case 1:
        sumsOfBlocks<1, kLagLanes>(x, window, firstLag, sums);
        break;
    case 2:
        sumsOfBlocks<2, kLagLanes>(x, window, firstLag, sums);
        break;
    case 3:
        sumsOfBlocks<3, kLagLanes>(x, window, firstLag, sums);
        break;
    // analyse caps the blocks at kMostLagBlocks and calls this with at least one, so the default
    // case stands for exactly kMostLagBlocks.
    default:
        sumsOfBlocks<kMostLagBlocks, kLagLanes>(x, window, firstLag, sums);
        break;
    }
}

double PitchTracker::normalisedDifference(int lag) const
{
    return m_difference[std::size_t(lag)];
}

// Works in stages that can each end as Unvoiced: fill the difference curve, find its first dip,
// look further on for a deeper one, convert the lag to a pitch, then compare with dips at very
// short lags. Confidence is reported from the point where a dip has been chosen.
PitchTracker::Analysis PitchTracker::analyse(double minimumConfidence)
{
    const Geometry &g = m_geometry;
    if (m_fillCount < g.historyLength || m_energy < kTrackerEnergyFloor)
        return {Outcome::Unvoiced, 0.0, 0.0};

    // Cumulative mean normalised difference for lags 1 .. Lmax + 1.
    m_difference[0] = 1.0;
    // Each sum is divided by the mean of all sums up to its lag. Sums of 4, 2 and 0 for lags 1 to
    // 3 give 4·1/4 = 1, 2·2/6 = 0.67 and 0. Lags must therefore be added in ascending order.
    double cumulative = 0.0;
    const int lastLag = g.maximumLag + 1;
    for (int lag = 1; lag <= lastLag;) {
        double sums[kMostLagBlocks * kLagLanes];
        // With 151 lags to fill, this takes four passes of 32, one of 16, and leaves 7 for the
        // scalar version.
        const int blocks = std::min(kMostLagBlocks, (lastLag - lag + 1) / kLagLanes);
        int count = blocks * kLagLanes;
        if (blocks > 0) {
            differenceSums(lag, blocks, sums);
        } else {
            count = lastLag - lag + 1;
            differenceSumsInTurn(lag, count, sums);
        }
        for (int j = 0; j < count; ++j) {
            cumulative += sums[j];
            m_difference[std::size_t(lag + j)] =
                cumulative > kDifferenceSumFloor ? sums[j] * (lag + j) / cumulative : 1.0;
        }
        lag += count;
    }
    const auto d = [this](int lag) { return normalisedDifference(lag); };

    if (g.maximumLag < g.minimumLag)
        return {Outcome::Unvoiced, 0.0, 0.0};
    int candidate = -1;
    for (int lag = g.minimumLag; lag <= g.maximumLag; ++lag) {
        if (d(lag) < kYinThreshold && d(lag) <= d(lag - 1)) {
            candidate = lag;
            break;
        }
    }
    if (candidate < 0)
        return {Outcome::Unvoiced, 0.0, 0.0};
    // The search stopped at the first lag under the threshold, which may lie on the slope; this
    // walks down to the bottom of the dip.
    while (candidate < g.maximumLag && d(candidate + 1) < d(candidate))
        ++candidate;
    // This can only hold at the maximum lag: the curve is still falling at the edge of the range,
    // so no minimum has been found. It is one reason lag Lmax + 1 is computed.
    if (d(candidate) > d(candidate + 1))
        return {Outcome::Unvoiced, 0.0, 0.0};

    // A clearly deeper dip a little further on means the first dip was an octave error.
    const int octaveEnd = std::min(g.maximumLag, int(std::floor(kOctaveCheckSpan * candidate)));
    // octaveEnd stays where the first dip put it, while each accepted dip lowers the value that
    // the next must beat by the margin.
    for (int lag = candidate + 1; lag <= octaveEnd; ++lag) {
        if (d(lag - 1) >= d(lag) && d(lag) <= d(lag + 1) && d(lag) < d(candidate) - kOctaveCheckMargin)
            candidate = lag;
    }

    const double confidence = std::clamp(1.0 - d(candidate), 0.0, 1.0);
    const double curvature = d(candidate - 1) - 2.0 * d(candidate) + d(candidate + 1);
    double offset = 0.0;
    // The vertex of the parabola through three neighbours gives a fraction of a lag. Values 0.2,
    // 0.1, 0.14 around lag 60 have curvature 0.14 and offset 0.06 · 0.5 / 0.14 = 0.21, so 12000 Hz
    // gives about 199.3 Hz instead of 200. A nearly flat dip keeps the whole lag.
    if (curvature > kParabolaFloor)
        offset = std::clamp((d(candidate - 1) - d(candidate + 1)) * 0.5 / curvature, -0.5, 0.5);
    const double pitch = m_decimatedRate / (candidate + offset);
    if (pitch < kVoicedLowHz || pitch > kVoicedHighHz || confidence < minimumConfidence)
        return {Outcome::Unvoiced, 0.0, confidence};

    // A dip at a lag shorter than any voice period that is as deep as the chosen one means the
    // signal is not a voice (hiss, a whistle).
    double refinedCandidate = 0.0;
    // Refining costs many passes over the window, so the chosen lag is refined only once a short
    // dip turns up, and then reused.
    bool refined = false;
    for (int lag = 2; lag < g.minimumLag; ++lag) {
        if (!(d(lag) < kYinThreshold && d(lag) <= d(lag - 1) && d(lag) <= d(lag + 1)))
            continue;
        if (!refined) {
            refinedCandidate = refine(candidate);
            refined = true;
        }
        // Smaller means deeper here: the chosen lag must beat each short dip by more than the
        // margin to remain a voice.
        if (refinedCandidate + kShortLagMargin >= refine(lag))
            return {Outcome::Unvoiced, 0.0, confidence};
    }
    return {Outcome::Voiced, std::clamp(pitch, kLowestTrackedHz, kHighestTrackedHz), confidence};
}

// Dividing by the power of both signals makes the result independent of level, with 0 for a
// perfect match, so values at very different lags can be compared. The lag must be at least 1,
// because the interpolation reads x[whole - 1].
double PitchTracker::fractionalDifference(double lag) const
{
    const int whole = int(std::floor(lag));
    const double fraction = lag - whole;
    double difference = 0.0;
    double power = 0.0;
    const double *x = history();
    for (int n = 0; n < m_geometry.window; ++n) {
        // Catmull-Rom through the samples at delays n + whole - 1 .. n + whole + 2.
        const double p0 = x[n + whole - 1];
        const double p1 = x[n + whole];
        const double p2 = x[n + whole + 1];
        const double p3 = x[n + whole + 2];
        const double interpolated =
            p1 + 0.5 * fraction
                     * (p2 - p0
                        + fraction * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + fraction * (3.0 * (p1 - p2) + p3 - p0)));
        const double current = x[n];
        difference += (current - interpolated) * (current - interpolated);
        power += current * current + interpolated * interpolated;
    }
    return difference / std::max(kDifferenceSumFloor, power);
}

// Returns the smallest difference found, not its position. Each reduction keeps one of the two
// probes and its value, so it costs a single new fractionalDifference. With a step of 0.382, lag
// 60 starts with probes at about 59.88 and 60.12; if the first is lower, the interval shrinks to
// 59.5 … 60.12 and 59.88 becomes the outer probe.
double PitchTracker::refine(int lag) const
{
    // Golden-section search for the deepest fractional-lag difference within half a lag.
    double low = lag - 0.5;
    double high = lag + 0.5;
    double inner = low + kGoldenRatioStep * (high - low);
    double outer = high - kGoldenRatioStep * (high - low);
    double innerValue = fractionalDifference(inner);
    double outerValue = fractionalDifference(outer);
    for (int reduction = 0; reduction < kGoldenReductions; ++reduction) {
        if (innerValue < outerValue) {
            high = outer;
            outer = inner;
            outerValue = innerValue;
            inner = low + kGoldenRatioStep * (high - low);
            innerValue = fractionalDifference(inner);
        } else {
            low = inner;
            inner = outer;
            innerValue = outerValue;
            outer = high - kGoldenRatioStep * (high - low);
            outerValue = fractionalDifference(outer);
        }
    }
    return std::min(innerValue, outerValue);
}

} // namespace zolv::audio
