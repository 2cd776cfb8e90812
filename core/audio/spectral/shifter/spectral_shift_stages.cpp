#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/shifter/refined_estimates.h"

#include "core/audio/spectral/fft/complex_math.h"
#include "core/audio/spectral/fft/fft_tables.h"
#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/target_clones.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

namespace zolv::audio {

namespace {

// A fractional band position split into its lower band and the fraction above it. Positions are
// first held within two bands beyond either end, where every padded row reads zero.
[[gnu::always_inline]] inline int splitPosition(float position, int bands, float &fraction)
{
    const float held = std::min(std::max(position, -2.0f), float(bands) + 1.0f);
    int low = int(held);
    low -= float(low) > held ? 1 : 0; // floor without a library call
    fraction = held - float(low);
    return low;
}

// A lower band a whole number of bands from a source's, held where the padded rows still read
// zero on both sides.
[[gnu::always_inline]] inline int heldBand(int low, int bands)
{
    return std::min(std::max(low, -3), bands + 2);
}

// Linear interpolation between two neighbouring bands of a row.
[[gnu::always_inline]] inline float interpolate(const float *row, int low, float fraction)
{
    const float below = row[low];
    return below + (row[low + 1] - below) * fraction;
}

// f × ratio up to the tonality limit, above it f moved by the same amount as the limit.
[[gnu::always_inline]] inline float pitchMap(float frequency, float ratio, float limit)
{
    return frequency <= limit ? frequency * ratio : frequency + (ratio - 1.0f) * limit;
}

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

// Recursions along the bands whose dependence on a value k bands back is a power of one factor:
// the one-pole smoother (y = y + (x - y)·slew, a value k back weighs (1 - slew)^k) and the
// decaying maximum and growing minimum of the formant envelope (y = max(x, y·d), y = min(x, y·g)).
struct Smoother {
    float slew;
    static constexpr float kStart = 0.0f;
    float step(float previous, float value) const { return previous + (value - previous) * slew; }
    static float join(float local, float carried) { return local + carried; }
};

struct DecayingMaximum {
    float factor;
    static constexpr float kStart = 0.0f; // envelopes are never negative
    float step(float previous, float value) const { return std::max(value, previous * factor); }
    static float join(float local, float carried) { return std::max(local, carried); }
};

struct GrowingMinimum {
    float factor;
    static constexpr float kStart = std::numeric_limits<float>::infinity();
    float step(float previous, float value) const { return std::min(value, previous * factor); }
    static float join(float local, float carried) { return std::min(local, carried); }
};

// factor^1 … factor^count, held below the largest float so that a zero times a power stays zero.
void fillPowers(float *powers, int count, float factor)
{
    float power = 1.0f;
    for (int k = 0; k < count; ++k)
        powers[k] = power = std::min(power * factor, std::numeric_limits<float>::max());
}

constexpr int kRecursionLanes = 8;

// Runs a recursion over count values in place, upwards or downwards, from a carried value; returns
// the value it ends on. The run is cut into eight lanes that advance together from their own
// neutral start (eight independent chains instead of one long one), then each lane after the first
// takes in the true end of the lane before it through `powers` (factor^1, factor^2, …, as many as
// the last lane is long: count / 8 plus the up to seven values left over). Up to rounding this is
// the plain recursion.
template<typename Recursion>
class LanedRecursion {
public:
    LanedRecursion(float *values, int count, bool downward, float carry, const float *powers,
                   const Recursion &recursion)
        : m_count(count), m_step(downward ? -1 : 1), m_laneLength(count / kRecursionLanes),
          m_first(downward ? values + count - 1 : values), m_carry(carry), m_powers(powers), m_recursion(recursion)
    {
        m_chain[0] = carry;
        for (int index = 1; index < kRecursionLanes; ++index)
            m_chain[index] = Recursion::kStart;
    }

    // Too short for lanes: the plain recursion.
    bool plain() const { return m_laneLength == 0; }
    int laneLength() const { return m_laneLength; }

    float runPlain()
    {
        for (int i = 0; i < m_count; ++i)
            m_first[m_step * i] = m_carry = m_recursion.step(m_carry, m_first[m_step * i]);
        return m_carry;
    }

    // Step j of every lane.
    [[gnu::always_inline]] void advanceLanes(int j)
    {
        for (int index = 0; index < kRecursionLanes; ++index) {
            float &value = lane(index)[m_step * j];
            value = m_chain[index] = m_recursion.step(m_chain[index], value);
        }
    }

    // The last lane's values that do not divide into eight, then each lane's join; returns the end.
    float finish()
    {
        float *last = lane(kRecursionLanes - 1);
        const int lastLength = m_count - (kRecursionLanes - 1) * m_laneLength;
        float &chain = m_chain[kRecursionLanes - 1];
        for (int j = m_laneLength; j < lastLength; ++j)
            last[m_step * j] = chain = m_recursion.step(chain, last[m_step * j]);

        float incoming = m_chain[0];
        for (int index = 1; index < kRecursionLanes; ++index) {
            float *values = lane(index);
            const int length = index + 1 < kRecursionLanes ? m_laneLength : lastLength;
            for (int j = 0; j < length; ++j)
                values[m_step * j] = Recursion::join(values[m_step * j], m_powers[j] * incoming);
            incoming = values[m_step * (length - 1)];
        }
        return incoming;
    }

private:
    float *lane(int index) const { return m_first + m_step * index * m_laneLength; }

    int m_count;
    int m_step;
    int m_laneLength;
    float *m_first;
    float m_carry;
    const float *m_powers;
    Recursion m_recursion;
    float m_chain[kRecursionLanes];
};

template<typename Recursion>
float runAcrossBands(float *values, int count, bool downward, float carry, const float *powers,
                     const Recursion &recursion)
{
    LanedRecursion<Recursion> run(values, count, downward, carry, powers, recursion);
    if (run.plain())
        return run.runPlain();
    for (int j = 0; j < run.laneLength(); ++j)
        run.advanceLanes(j);
    return run.finish();
}

// Two independent recursions over rows of the same length and direction, their lanes advanced in
// one loop: sixteen chains in flight instead of eight. Each gives what runAcrossBands gives it.
template<typename First, typename Second>
void runTwoAcrossBands(int count, bool downward, float *firstValues, float &firstCarry, const float *firstPowers,
                       const First &first, float *secondValues, float &secondCarry, const float *secondPowers,
                       const Second &second)
{
    LanedRecursion<First> one(firstValues, count, downward, firstCarry, firstPowers, first);
    LanedRecursion<Second> other(secondValues, count, downward, secondCarry, secondPowers, second);
    if (one.plain()) {
        firstCarry = one.runPlain();
        secondCarry = other.runPlain();
        return;
    }
    for (int j = 0; j < one.laneLength(); ++j) {
        one.advanceLanes(j);
        other.advanceLanes(j);
    }
    firstCarry = one.finish();
    secondCarry = other.finish();
}

// The smoothing's and the formant envelope's four passes (runTwoAcrossBands downwards and upwards
// with the decaying maximum, then both ways with the growing minimum), with the values held
// lane-major: value i·L + j of a row (L = count / 8) at 8·j + i, so that step j of all eight lanes is
// one vector operation and a lane's join one operation per step as well. The rows are turned into
// that order and back by 8 × 8 transposes, so count must be a multiple of 64. AVX2 without fused
// multiply-adds: every value takes the operations of the plain laned recursion, rounded alike.
struct EnvelopePasses {
    int count;
    float *smoothed;
    float *envelope;
    float slew;
    const float *smoothingPowers;
    float decay;
    const float *holdPowers;
    float growth;
    const float *erodePowers;
    float *laneMajorSmoothed; // count floats each
    float *laneMajorEnvelope;
};

bool laneMajorPasses(const EnvelopePasses &passes);

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) bool laneMajorPasses(const EnvelopePasses &)
{
    return false;
}

typedef float LaneFloats __attribute__((vector_size(32)));

__attribute__((target("avx2"), always_inline)) inline LaneFloats loadLanes(const float *values)
{
    LaneFloats result;
    std::memcpy(&result, values, sizeof result);
    return result;
}

__attribute__((target("avx2"), always_inline)) inline void storeLanes(float *values, LaneFloats result)
{
    std::memcpy(values, &result, sizeof result);
}

// Four values from each of two places, low half first.
__attribute__((target("avx2"), always_inline)) inline LaneFloats loadLaneHalves(const float *low, const float *high)
{
    typedef float FourFloats __attribute__((vector_size(16)));
    FourFloats first;
    FourFloats second;
    std::memcpy(&first, low, sizeof first);
    std::memcpy(&second, high, sizeof second);
    return __builtin_shufflevector(first, second, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The 8 × 8 block whose row i starts at rows[i] into its columns: column c is row i's value c in lane
// i. Rows i and i + 4 are read into the two halves of one register, so that the transpose runs by
// shuffles within halves alone (a shuffle across them costs several on some processors).
__attribute__((target("avx2"), always_inline)) inline void transposeEight(const float *const (&rows)[8],
                                                                          LaneFloats (&columns)[8])
{
    for (int group = 0; group < 2; ++group) {
        LaneFloats r[4];
        for (int i = 0; i < 4; ++i)
            r[i] = loadLaneHalves(rows[i] + 4 * group, rows[i + 4] + 4 * group);
        const LaneFloats t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
        const LaneFloats t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
        const LaneFloats t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
        const LaneFloats t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
        LaneFloats *column = columns + 4 * group;
        column[0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
        column[1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
        column[2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        column[3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    }
}

// Value i·L + j of `from` to 8·j + i of `to` (toLaneMajor), or back.
__attribute__((target("avx2"))) void reorderLanes(const float *from, float *to, int laneLength, bool toLaneMajor)
{
    for (int j = 0; j < laneLength; j += 8) {
        const float *rows[8];
        for (int i = 0; i < 8; ++i)
            rows[i] = toLaneMajor ? from + i * laneLength + j : from + 8 * (j + i);
        LaneFloats block[8];
        transposeEight(rows, block);
        for (int i = 0; i < 8; ++i) {
            if (toLaneMajor)
                storeLanes(to + 8 * (j + i), block[i]);
            else
                storeLanes(to + i * laneLength + j, block[i]);
        }
    }
}

// One pass of both recursions over lane-major rows; returns through the carries. Kind 0: the
// smoother beside the decaying maximum, kind 1: beside the growing minimum. Lane k of a vector is
// the run of values k·L … k·L + L - 1; a downward pass starts its chain in lane 7, at its top.
template<int Kind>
__attribute__((target("avx2"), always_inline)) inline void laneMajorPass(const EnvelopePasses &passes, bool downward,
                                                                         float &smoothingCarry, float &envelopeCarry)
{
    const int laneLength = passes.count / 8;
    const float factor = Kind == 0 ? passes.decay : passes.growth;
    const float *envelopePowers = Kind == 0 ? passes.holdPowers : passes.erodePowers;
    const float envelopeStart = Kind == 0 ? 0.0f : std::numeric_limits<float>::infinity();
    const int startLane = downward ? 7 : 0;
    LaneFloats smooth = LaneFloats{} + 0.0f;
    LaneFloats shape = LaneFloats{} + envelopeStart;
    smooth[startLane] = smoothingCarry;
    shape[startLane] = envelopeCarry;
    const LaneFloats slew = LaneFloats{} + passes.slew;
    const LaneFloats factors = LaneFloats{} + factor;
    float *smoothed = passes.laneMajorSmoothed;
    float *envelope = passes.laneMajorEnvelope;
    auto row = [downward, laneLength](int j) { return 8 * (downward ? laneLength - 1 - j : j); };
    for (int j = 0; j < laneLength; ++j) {
        const int at = row(j);
        const LaneFloats x = loadLanes(smoothed + at);
        smooth = smooth + (x - smooth) * slew;
        storeLanes(smoothed + at, smooth);
        const LaneFloats value = loadLanes(envelope + at);
        const LaneFloats scaled = shape * factors;
        if constexpr (Kind == 0)
            shape = value < scaled ? scaled : value; // std::max(value, scaled)
        else
            shape = scaled < value ? scaled : value; // std::min(value, scaled)
        storeLanes(envelope + at, shape);
    }
    // Each lane after the first in chain order takes in the true end of the one before it: the
    // incoming values first, lane by lane, then every step's join at once.
    LaneFloats smoothIncoming = LaneFloats{} + 0.0f;
    LaneFloats shapeIncoming = LaneFloats{} + envelopeStart;
    float smoothEnd = smooth[startLane];
    float shapeEnd = shape[startLane];
    const float smoothLast = passes.smoothingPowers[laneLength - 1];
    const float shapeLast = envelopePowers[laneLength - 1];
    for (int lane = 1; lane < 8; ++lane) {
        const int k = downward ? 7 - lane : lane;
        smoothIncoming[k] = smoothEnd;
        shapeIncoming[k] = shapeEnd;
        smoothEnd = smooth[k] + smoothLast * smoothEnd;
        const float carried = shapeLast * shapeEnd;
        if constexpr (Kind == 0)
            shapeEnd = shape[k] < carried ? carried : shape[k];
        else
            shapeEnd = carried < shape[k] ? carried : shape[k];
    }
    for (int j = 0; j < laneLength; ++j) {
        const int at = row(j);
        storeLanes(smoothed + at, loadLanes(smoothed + at) + passes.smoothingPowers[j] * smoothIncoming);
        const LaneFloats local = loadLanes(envelope + at);
        const LaneFloats carried = envelopePowers[j] * shapeIncoming;
        if constexpr (Kind == 0)
            storeLanes(envelope + at, local < carried ? carried : local);
        else
            storeLanes(envelope + at, carried < local ? carried : local);
    }
    smoothingCarry = smoothEnd;
    envelopeCarry = shapeEnd;
}

__attribute__((target("avx2"))) bool laneMajorPasses(const EnvelopePasses &passes)
{
    if (passes.count % 64 != 0 || passes.count == 0)
        return false;
    const int laneLength = passes.count / 8;
    reorderLanes(passes.smoothed, passes.laneMajorSmoothed, laneLength, true);
    reorderLanes(passes.envelope, passes.laneMajorEnvelope, laneLength, true);
    float e = 0.0f;
    float h = 0.0f;
    laneMajorPass<0>(passes, true, e, h);
    laneMajorPass<0>(passes, false, e, h);
    laneMajorPass<1>(passes, true, e, h);
    laneMajorPass<1>(passes, false, e, h);
    reorderLanes(passes.laneMajorSmoothed, passes.smoothed, laneLength, false);
    reorderLanes(passes.laneMajorEnvelope, passes.envelope, laneLength, false);
    return true;
}
#else
bool laneMajorPasses(const EnvelopePasses &)
{
    return false;
}
#endif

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

// The source map of every band from the segment it lies in: from its segment's lower peak's offset
// to the upper one's along a smoothstep over `1 / inverseBend` bands from `from`, held at either end
// outside; a segment below the first peak or above the last keeps one offset (a delta and an
// inverse bend of 0). The segment's values are given per band, so that the loop over the bands
// vectorises with plain loads: the runs between a voice's peaks are a few bands long, too short to
// vectorise one by one, and gathering the values per band costs more than the map.
struct SourceSegments {
    const float *from;
    const float *inverseBend;
    const float *offset;
    const float *delta;
};

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void bendSegments(int bands, SourceSegments segments, float *__restrict source, float *__restrict gradient)
{
    const float *__restrict fromOf = segments.from;
    const float *__restrict inverseBendOf = segments.inverseBend;
    const float *__restrict offsetOf = segments.offset;
    const float *__restrict deltaOf = segments.delta;
    for (int b = 0; b < bands; ++b) {
        const float inverseBend = inverseBendOf[b];
        const float delta = deltaOf[b];
        const float r = std::min(std::max((float(b) - fromOf[b]) * inverseBend, 0.0f), 1.0f);
        source[b] = float(b) + offsetOf[b] + r * r * (3.0f - 2.0f * r) * delta;
        gradient[b] = 1.0f + 6.0f * r * (1.0f - r) * delta * inverseBend;
    }
}

void splitParts(const std::complex<float> *values, int count, float *real, float *imaginary)
{
    for (int k = 0; k < count; ++k) {
        real[k] = values[k].real();
        imaginary[k] = values[k].imag();
    }
}

// Sum over channels of one per-channel row into a band row (channel 0 first).
template<typename Row>
void sumOverChannels(float *sum, int channels, int bands, Row row)
{
    std::copy(row(0), row(0) + bands, sum);
    for (int channel = 1; channel < channels; ++channel) {
        const float *values = row(channel);
        for (int b = 0; b < bands; ++b)
            sum[b] += values[b];
    }
}

} // namespace

void ShiftStages::configure(int channels, int bands, int fftLength, int hop, float lobeBands)
{
    m_channels = channels;
    m_bands = bands;
    m_paddedStride = bands + 2 * kRowPadding;
    m_fftLength = fftLength;
    m_longStep = int(std::round(float(fftLength) / float(hop)));
    m_lobeBands = lobeBands;
    m_smoothingSlew = 1.0f / (1.0f + 0.5f * lobeBands);
    m_smoothingPowers.assign(std::size_t(bands), 0.0f);
    fillPowers(m_smoothingPowers.data(), bands, 1.0f - m_smoothingSlew);

    const std::size_t paddedSize = std::size_t(channels) * std::size_t(m_paddedStride);
    const std::size_t plainSize = std::size_t(channels) * std::size_t(bands);
    for (std::vector<float> *rows : {&m_inputReal, &m_inputImaginary, &m_previousReal, &m_previousImaginary,
                                     &m_outputReal, &m_outputImaginary, &m_energy, &m_rawEnergy})
        rows->assign(paddedSize, 0.0f);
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
    m_localMaximum.assign((std::size_t(bands) + 63) / 64 * 64, 0);
    m_loudest.assign(std::size_t(bands), 0);
    // Runs are at least two bands apart: an odd count of bands holds (bands + 1) / 2 of them.
    const std::size_t mostRuns = (std::size_t(bands) + 1) / 2;
    m_peaks.assign(mostRuns, SpectralPeak{});
    m_mergedPeaks.assign(mostRuns, SpectralPeak{});
    m_peakLoudest.assign(mostRuns + 1, 0); // the peak scan writes one slot past the last run
    m_peakCentres.assign(mostRuns, 0.0f);
    m_peakCount = 0;
    m_formantEnvelope.assign(std::size_t(bands) + 2 + 2 * kRowPadding, 0.0f);

    // The phase a component at a band's centre advances in one hop: a running product from band to
    // band in single precision.
    m_rotationReal.assign(std::size_t(bands), 0.0f);
    m_rotationImaginary.assign(std::size_t(bands), 0.0f);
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
    const std::size_t row = std::size_t(channel) * std::size_t(m_paddedStride) + kRowPadding;
    const float *real = m_outputReal.data() + row;
    const float *imaginary = m_outputImaginary.data() + row;
    for (int b = 0; b < m_bands; ++b)
        spectrum[b] = {real[b], imaginary[b]};
}

[[gnu::always_inline]] inline float ShiftStages::frequencyOfBand(float band) const
{
    return (band + 0.5f) / float(m_fftLength);
}

[[gnu::always_inline]] inline float ShiftStages::bandOfFrequency(float frequency) const
{
    return frequency * float(m_fftLength) - 0.5f;
}

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void ShiftStages::rotate(bool previousOnly)
{
    const float *rotationReal = m_rotationReal.data();
    const float *rotationImaginary = m_rotationImaginary.data();
    auto turn = [this, rotationReal, rotationImaginary](float *real, float *imaginary) {
        for (int b = 0; b < m_bands; ++b) {
            const float re = real[b];
            const float im = imaginary[b];
            real[b] = re * rotationReal[b] - im * rotationImaginary[b];
            imaginary[b] = re * rotationImaginary[b] + im * rotationReal[b];
        }
    };
    for (int channel = 0; channel < m_channels; ++channel) {
        if (!previousOnly)
            turn(outputReal(channel), outputImaginary(channel));
        turn(previousReal(channel), previousImaginary(channel));
    }
}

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

namespace {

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

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void ShiftStages::buildSourceMap()
{
    float *source = m_source.data();
    float *gradient = m_gradient.data();
    if (m_peakCount == 0) {
        for (int b = 0; b < m_bands; ++b) {
            source[b] = float(b);
            gradient[b] = 1.0f;
        }
        return;
    }
    // Each band's segment first, the later of two that claim a band taking it; then the map.
    float *from = m_bandSegmentFrom.data();
    float *inverseBend = m_bandSegmentInverseBend.data();
    float *offset = m_bandSegmentOffset.data();
    float *delta = m_bandSegmentDelta.data();
    // With the peaks' outputs in ascending order (the usual case) each segment that claims any band
    // starts where the one before it ended, so a claim may write whole runs of eight and overrun its
    // end (into the rows' padding at the top): the next claims take those bands back.
    bool ascending = true;
    for (int p = 0; p + 1 < m_peakCount; ++p)
        ascending = ascending && !(m_peaks[std::size_t(p + 1)].output < m_peaks[std::size_t(p)].output);
    auto claim = [&](int begin, int end, float segmentFrom, float segmentInverseBend, float segmentOffset,
                     float segmentDelta) {
        auto fill = [&](int b, int count) {
            std::fill_n(from + b, count, segmentFrom);
            std::fill_n(inverseBend + b, count, segmentInverseBend);
            std::fill_n(offset + b, count, segmentOffset);
            std::fill_n(delta + b, count, segmentDelta);
        };
        if (ascending) {
            for (int b = begin; b < end; b += kSegmentRun)
                fill(b, kSegmentRun);
        } else if (begin < end) {
            fill(begin, end - begin);
        }
    };
    const SpectralPeak &first = m_peaks[0];
    claim(0, std::min(m_bands, int(std::ceil(first.output))), 0.0f, 0.0f, first.input - first.output, 0.0f);

    for (int p = 0; p + 1 < m_peakCount; ++p) {
        const SpectralPeak &lower = m_peaks[std::size_t(p)];
        const SpectralPeak &upper = m_peaks[std::size_t(p + 1)];
        const float span = upper.output - lower.output;
        const float lowerOffset = lower.input - lower.output;
        const float peakDelta = (upper.input - upper.output) - lowerOffset;
        // Each peak keeps its own offset over its main lobe, so every band of the lobe moves with
        // the partial; the smoothstep bends the map only between the lobes.
        const float lobe = std::min(m_lobeBands, spectral::kLobeShareOfPeakGap * span);
        const float bend = span - 2.0f * lobe;
        const int begin = std::max(0, int(std::ceil(lower.output)));
        const int end = std::min(m_bands, int(std::ceil(upper.output)));
        claim(begin, end, lower.output + lobe, 1.0f / bend, lowerOffset, peakDelta);
    }

    const SpectralPeak &last = m_peaks[std::size_t(m_peakCount - 1)];
    claim(std::max(0, int(last.output)), m_bands, 0.0f, 0.0f, last.input - last.output, 0.0f);
    bendSegments(m_bands, {from, inverseBend, offset, delta}, source, gradient);
}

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

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void ShiftStages::locateSources()
{
    // Lower band and fraction of every source, and the lower bands one and one long step below
    // it (the unit-step lookups of the prediction). Each is held within -3 … bands + 2, where the
    // rows read zero for that band and the next.
    constexpr float kFarthestSource = 1 << 20;
    const int bands = m_bands;
    const int longStep = m_longStep;
    const float *source = m_source.data();
    int *low = m_sourceLow.data();
    int *oneBelow = m_oneBelow.low.data();
    m_relatedBelowUpTo = 0; // the forecast relates to these splits anew
    int *longBelow = m_longBelow.low.data();
    float *fraction = m_sourceFraction.data();
    for (int b = 0; b < bands; ++b) {
        const float held = std::min(std::max(source[b], -kFarthestSource), kFarthestSource);
        int floor = int(held);
        floor -= float(floor) > held ? 1 : 0;
        low[b] = heldBand(floor, bands);
        oneBelow[b] = heldBand(floor - 1, bands);
        longBelow[b] = heldBand(floor - longStep, bands);
        fraction[b] = held - float(floor);
    }
    std::copy(fraction, fraction + bands, m_oneBelow.fraction.data());
    std::copy(fraction, fraction + bands, m_longBelow.fraction.data());
}

namespace {

// One channel of the forecast for bands begin … bands - 1: energy and input at each band's source,
// and the output advanced by the input's phase change there since the previous hop.
template<bool FormantsActive>
void forecastChannel(int begin, int bands, const int *__restrict low, const float *__restrict fraction,
                     const float *__restrict gradient, const float *__restrict energy,
                     const float *__restrict rawEnergy, const float *__restrict inputReal,
                     const float *__restrict inputImaginary, const float *__restrict previousReal,
                     const float *__restrict previousImaginary, float *__restrict forecastEnergy,
                     float *__restrict forecastReal, float *__restrict forecastImaginary,
                     float *__restrict outputReal, float *__restrict outputImaginary, const float *__restrict turnReal,
                     const float *__restrict turnImaginary)
{
    for (int b = begin; b < bands; ++b) {
        const int k = low[b];
        const float f = fraction[b];
        const float slope = std::max(gradient[b], 0.0f);
        const float previousEnergy = forecastEnergy[b];
        const float newEnergy = slope * interpolate(energy, k, f);
        const float inRe = interpolate(inputReal, k, f);
        const float inIm = interpolate(inputImaginary, k, f);
        const float prevRe = interpolate(previousReal, k, f);
        const float prevIm = interpolate(previousImaginary, k, f);
        forecastEnergy[b] = newEnergy;
        forecastReal[b] = inRe;
        forecastImaginary[b] = inIm;
        // output × input × conj(previous)
        const float advanceRe = inRe * prevRe + inIm * prevIm;
        const float advanceIm = inIm * prevRe - inRe * prevIm;
        float outRe = outputReal[b];
        float outIm = outputImaginary[b];
        if (turnReal) {
            // ShiftStages::rotate's turn, as it would have left the output.
            const float re = outRe * turnReal[b] - outIm * turnImaginary[b];
            outIm = outRe * turnImaginary[b] + outIm * turnReal[b];
            outRe = re;
        }
        // One division per band: the output is multiplied by the inverse of the divisor.
        const float norm = std::max(previousEnergy, newEnergy) + spectral::kForecastFloor;
        float inverse;
        if constexpr (FormantsActive) {
            // The advance carries the raw input's magnitude while the energies carry the formant
            // weighting: scale the divisor back to raw terms, or the forecast follows the
            // weighting instead of the previous output.
            const float raw = slope * interpolate(rawEnergy, k, f);
            inverse = (newEnergy + spectral::kForecastFloor) / (norm * (raw + spectral::kForecastFloor));
        } else {
            inverse = 1.0f / norm;
        }
        outputReal[b] = (outRe * advanceRe - outIm * advanceIm) * inverse;
        outputImaginary[b] = (outRe * advanceIm + outIm * advanceRe) * inverse;
    }
}

// The rows one channel's forecast reads and writes.
struct ForecastRows {
    const float *energy;
    const float *rawEnergy;
    const float *inputReal;
    const float *inputImaginary;
    const float *previousReal;
    const float *previousImaginary;
    float *forecastEnergy;
    float *forecastReal;
    float *forecastImaginary;
    float *outputReal;
    float *outputImaginary;
    // The turn the outputs take first (the rotation of ShiftStages::rotate), or none when null.
    const float *turnReal;
    const float *turnImaginary;
    // Where the input's phase relation to the band below the source goes (see relateBoth), or
    // nowhere when null.
    float *belowReal = nullptr;
    float *belowImaginary = nullptr;
};

template<bool FormantsActive>
void forecastChannelFrom(int begin, int bands, const int *low, const float *fraction, const float *gradient,
                         const ForecastRows &rows)
{
    forecastChannel<FormantsActive>(begin, bands, low, fraction, gradient, rows.energy, rows.rawEnergy,
                                    rows.inputReal, rows.inputImaginary, rows.previousReal, rows.previousImaginary,
                                    rows.forecastEnergy, rows.forecastReal, rows.forecastImaginary,
                                    rows.outputReal, rows.outputImaginary, rows.turnReal, rows.turnImaginary);
}

// The forecast of every channel: rows[c] are channel c's.
void forecastChannels(bool formantsActive, int begin, int bands, const int *low, const float *fraction,
                      const float *gradient, const ForecastRows *rows, int channels)
{
    auto run = formantsActive ? forecastChannelFrom<true> : forecastChannelFrom<false>;
    for (int channel = 0; channel < channels; ++channel)
        run(begin, bands, low, fraction, gradient, rows[channel]);
}

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) int forecastRows(bool formantsActive, int bands, const int *low,
                                                    const int *, const float *fraction, const float *gradient,
                                                    const ForecastRows *rows, int channels)
{
    forecastChannels(formantsActive, 0, bands, low, fraction, gradient, rows, channels);
    return 0;
}

// Eight floats, eight lane indices and four doubles, in GCC's vector extensions: the intrinsics
// header, included here, would leave the x86-64-v3 clones of the functions after it unvectorised.
typedef float EightFloats __attribute__((vector_size(32)));
typedef int EightInts __attribute__((vector_size(32)));
typedef double FourDoubles __attribute__((vector_size(32)));

__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats loadEight(const float *values)
{
    EightFloats result;
    std::memcpy(&result, values, sizeof result);
    return result;
}

__attribute__((target("arch=x86-64-v3"), always_inline)) inline void storeEight(float *values, EightFloats result)
{
    std::memcpy(values, &result, sizeof result);
}

// Linear interpolation between bands low[i] and low[i] + 1 of a row for eight bands at once, as
// interpolate() computes it. Each pair of neighbours is one 64-bit load, so eight lookups take
// eight loads where a gather of either neighbour would take eight each.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats
interpolatePairs(const float *row, const int *low, EightFloats fraction)
{
    auto pair = [row, low](int i) __attribute__((target("arch=x86-64-v3"), always_inline)) {
        double value;
        std::memcpy(&value, row + low[i], sizeof value);
        return value;
    };
    // (below, above) of bands 0, 1 | 4, 5 and of bands 2, 3 | 6, 7: the order in which one shuffle
    // within each half of the register puts the eight values back in band order.
    const EightFloats first = __builtin_bit_cast(EightFloats, FourDoubles{pair(0), pair(1), pair(4), pair(5)});
    const EightFloats second = __builtin_bit_cast(EightFloats, FourDoubles{pair(2), pair(3), pair(6), pair(7)});
    const EightFloats below = __builtin_shuffle(first, second, EightInts{0, 2, 8, 10, 4, 6, 12, 14});
    const EightFloats above = __builtin_shuffle(first, second, EightInts{1, 3, 9, 11, 5, 7, 13, 15});
    return below + (above - below) * fraction;
}

// Whether low[0] … low[7] are eight consecutive bands, as they are wherever the source map runs
// parallel to the bands: the lookups are then two plain loads of eight neighbours.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline bool consecutiveBands(const int *low)
{
    typedef long long FourLongs __attribute__((vector_size(32)));
    EightInts bands;
    std::memcpy(&bands, low, sizeof bands);
    const EightInts offset = bands - (EightInts{0, 1, 2, 3, 4, 5, 6, 7} + low[0]);
    return __builtin_ia32_ptestz256(FourLongs(offset), FourLongs(offset));
}

// Whether each half of low[0] … low[7] lies within four bands from its first (low[0] and low[4]), as
// wherever the source map climbs by at most one band per band (a shift upwards), and whether both
// firsts are at most `highest`, so that the five bands from each first on may be read. Then
// `offset` holds each lookup's place from its half's first.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline bool nearBands(const int *low, int highest,
                                                                               EightInts &offset)
{
    typedef long long FourLongs __attribute__((vector_size(32)));
    EightInts bands;
    std::memcpy(&bands, low, sizeof bands);
    offset = bands - EightInts{low[0], low[0], low[0], low[0], low[4], low[4], low[4], low[4]};
    // Offsets below 0 or above 3 have a bit set beyond the lowest two.
    const EightInts outside = offset & ~3;
    return (low[0] <= highest) & (low[4] <= highest) & __builtin_ia32_ptestz256(FourLongs(outside), FourLongs(outside));
}

// For eight bands that nearBands accepted, band low[i] + from of a row in lane i: each half's
// values come from four bands read at once and put in place by a permute within the half (one that
// crosses the halves is slow on some processors).
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats
nearBandsFrom(const float *row, const int *low, EightInts offset, int from)
{
    typedef float FourFloats __attribute__((vector_size(16)));
    auto four = [row](int at) __attribute__((target("arch=x86-64-v3"), always_inline)) {
        FourFloats values;
        std::memcpy(&values, row + at, sizeof values);
        return values;
    };
    const EightFloats values =
        __builtin_shufflevector(four(low[0] + from), four(low[4] + from), 0, 1, 2, 3, 4, 5, 6, 7);
    return __builtin_ia32_vpermilvarps256(values, offset);
}

// interpolatePairs for eight bands that nearBands accepted: the same operations on the same values.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats
interpolateNear(const float *row, const int *low, EightInts offset, EightFloats fraction)
{
    const EightFloats below = nearBandsFrom(row, low, offset, 0);
    const EightFloats above = nearBandsFrom(row, low, offset, 1);
    return below + (above - below) * fraction;
}

// interpolatePairs for eight consecutive bands from `low` on: the same operations.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats
interpolateConsecutive(const float *row, int low, EightFloats fraction)
{
    const EightFloats below = loadEight(row + low);
    const EightFloats above = loadEight(row + low + 1);
    return below + (above - below) * fraction;
}

// Whether below[i] is low[i] - 1 for all eight bands, as wherever neither is held at the rows' ends.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline bool oneBandBelow(const int *below, const int *low)
{
    typedef long long FourLongs __attribute__((vector_size(32)));
    EightInts lower;
    EightInts bands;
    std::memcpy(&lower, below, sizeof lower);
    std::memcpy(&bands, low, sizeof bands);
    const EightInts offset = lower - (bands - 1);
    return __builtin_ia32_ptestz256(FourLongs(offset), FourLongs(offset));
}

// The same operations in the same order as forecastChannel, eight bands at a time, then the rest
// band by band (a multiply and an add may fuse in either). Every channel's eight bands are taken in
// one step: the source lookups' kind, the slopes and the turn are the same in each. Where a
// channel's rows name them, its input's relations to the band below each source (bands below,
// those of ShiftStages' one-below split) are taken here too, for the bands up to the one returned,
// as relateBoth takes them: where that band lies one below the source, its lookup shares one
// neighbour with the forecast's.
__attribute__((target("arch=x86-64-v3"))) int forecastRows(bool formantsActive, int bands, const int *low,
                                                 const int *below, const float *fraction,
                                                 const float *gradient, const ForecastRows *channelRows,
                                                 int channels)
{
    const EightFloats zero{};
    const EightFloats floor = zero + spectral::kForecastFloor;
    // Eight bands from b on; consecutive (a std::true_type) when their lower bands k are consecutive,
    // turned (likewise) when the outputs take their turn first.
    // How eight lookups read their rows: one kind per lookup (see below).
    using Consecutive = std::integral_constant<int, 0>;
    using Near = std::integral_constant<int, 1>;
    using Pairs = std::integral_constant<int, 2>;
    EightInts offset{};
    auto eightBands = [&](int b, const int *k, EightFloats f, auto kind, auto turned)
                          __attribute__((target("arch=x86-64-v3"), always_inline)) {
        auto lookUp = [kind, &offset](const float *row, const int *k, EightFloats f)
                          __attribute__((target("arch=x86-64-v3"), always_inline)) {
            if constexpr (decltype(kind)::value == Consecutive::value)
                return interpolateConsecutive(row, k[0], f);
            else if constexpr (decltype(kind)::value == Near::value)
                return interpolateNear(row, k, offset, f);
            else
                return interpolatePairs(row, k, f);
        };
        // The input one band below the sources, interpolated as relateBoth's lookups are.
        const bool shared = below && decltype(kind)::value != Pairs::value && oneBandBelow(below + b, k);
        auto lookUpBelow = [&](const float *row) __attribute__((target("arch=x86-64-v3"), always_inline)) {
            if constexpr (decltype(kind)::value == Consecutive::value) {
                if (shared) {
                    const EightFloats lower = loadEight(row + k[0] - 1);
                    const EightFloats upper = loadEight(row + k[0]);
                    return lower + (upper - lower) * f;
                }
            } else if constexpr (decltype(kind)::value == Near::value) {
                if (shared) {
                    const EightFloats lower = nearBandsFrom(row, k, offset, -1);
                    const EightFloats upper = nearBandsFrom(row, k, offset, 0);
                    return lower + (upper - lower) * f;
                }
            }
            return interpolatePairs(row, below + b, f);
        };
        const EightFloats g = loadEight(gradient + b);
        // std::max(x, y) is x < y ? y : x.
        const EightFloats slope = g < zero ? zero : g;
        EightFloats turnRe{};
        EightFloats turnIm{};
        if constexpr (decltype(turned)::value) {
            turnRe = loadEight(channelRows[0].turnReal + b);
            turnIm = loadEight(channelRows[0].turnImaginary + b);
        }
        for (int channel = 0; channel < channels; ++channel) {
        const ForecastRows &rows = channelRows[channel];
        const EightFloats previousEnergy = loadEight(rows.forecastEnergy + b);
        const EightFloats newEnergy = slope * lookUp(rows.energy, k, f);
        const EightFloats inRe = lookUp(rows.inputReal, k, f);
        const EightFloats inIm = lookUp(rows.inputImaginary, k, f);
        const EightFloats prevRe = lookUp(rows.previousReal, k, f);
        const EightFloats prevIm = lookUp(rows.previousImaginary, k, f);
        const bool relating = below && rows.belowReal;
        // Read before the stores below, so that the reads the forecast's lookups made are not repeated.
        EightFloats belowRe{};
        EightFloats belowIm{};
        if (relating) {
            belowRe = lookUpBelow(rows.inputReal);
            belowIm = lookUpBelow(rows.inputImaginary);
        }
        storeEight(rows.forecastEnergy + b, newEnergy);
        storeEight(rows.forecastReal + b, inRe);
        storeEight(rows.forecastImaginary + b, inIm);
        if (relating) {
            storeEight(rows.belowReal + b, inRe * belowRe + inIm * belowIm);
            storeEight(rows.belowImaginary + b, inIm * belowRe - inRe * belowIm);
        }
        const EightFloats advanceRe = inRe * prevRe + inIm * prevIm;
        const EightFloats advanceIm = inIm * prevRe - inRe * prevIm;
        EightFloats outRe = loadEight(rows.outputReal + b);
        EightFloats outIm = loadEight(rows.outputImaginary + b);
        if constexpr (decltype(turned)::value) {
            const EightFloats re = outRe * turnRe - outIm * turnIm;
            outIm = outRe * turnIm + outIm * turnRe;
            outRe = re;
        }
        const EightFloats norm = (previousEnergy < newEnergy ? newEnergy : previousEnergy) + floor;
        EightFloats inverse;
        if (formantsActive) {
            const EightFloats raw = slope * lookUp(rows.rawEnergy, k, f);
            inverse = (newEnergy + floor) / (norm * (raw + floor));
        } else {
            inverse = (zero + 1.0f) / norm;
        }
        storeEight(rows.outputReal + b, (outRe * advanceRe - outIm * advanceIm) * inverse);
        storeEight(rows.outputImaginary + b, (outRe * advanceIm + outIm * advanceRe) * inverse);
        }
    };
    int b = 0;
    for (; b + 8 <= bands; b += 8) {
        const int *k = low + b;
        const EightFloats f = loadEight(fraction + b);
        auto withKind = [&](auto turned) __attribute__((target("arch=x86-64-v3"), always_inline)) {
            if (consecutiveBands(k))
                eightBands(b, k, f, Consecutive{}, turned);
            else if (nearBands(k, bands - 1, offset))
                eightBands(b, k, f, Near{}, turned);
            else
                eightBands(b, k, f, Pairs{}, turned);
        };
        if (channelRows[0].turnReal)
            withKind(std::true_type{});
        else
            withKind(std::false_type{});
    }
    forecastChannels(formantsActive, b, bands, low, fraction, gradient, channelRows, channels);
    return below ? b : 0;
}
#else
int forecastRows(bool formantsActive, int bands, const int *low, const int *, const float *fraction,
                 const float *gradient, const ForecastRows *rows, int channels)
{
    forecastChannels(formantsActive, 0, bands, low, fraction, gradient, rows, channels);
    return 0;
}
#endif

} // namespace

void ShiftStages::forecast(bool formantsActive, bool turnOutputs)
{
    const float *turnReal = turnOutputs ? m_rotationReal.data() : nullptr;
    const float *turnImaginary = turnOutputs ? m_rotationImaginary.data() : nullptr;
    // Channels in pairs: a stereo forecast is one pass. Two channels take the prediction's
    // relations to the band below each source here as well (see relateStereoPairs).
    constexpr int kChannelsPerPass = 2;
    const int *below = m_channels == 2 ? m_oneBelow.low.data() : nullptr;
    for (int first = 0; first < m_channels; first += kChannelsPerPass) {
        const int count = std::min(kChannelsPerPass, m_channels - first);
        ForecastRows rows[kChannelsPerPass];
        for (int i = 0; i < count; ++i) {
            const int channel = first + i;
            rows[i] = ForecastRows{energy(channel),         padded(m_rawEnergy, channel), inputReal(channel),
                                   inputImaginary(channel), previousReal(channel),        previousImaginary(channel),
                                   forecastEnergy(channel), forecastReal(channel),        forecastImaginary(channel),
                                   outputReal(channel),     outputImaginary(channel),     turnReal,
                                   turnImaginary};
            if (below) {
                rows[i].belowReal = m_downReal.data() + std::size_t(channel) * std::size_t(m_bands);
                rows[i].belowImaginary = m_downImaginary.data() + std::size_t(channel) * std::size_t(m_bands);
            }
        }
        m_relatedBelowUpTo = forecastRows(formantsActive, m_bands, m_sourceLow.data(), below,
                                          m_sourceFraction.data(), m_gradient.data(), rows, count);
    }
}

namespace {

// The rows a relation reads, of every channel at once: channel c's start c × the stride on
// (inputs padded, forecasts plain).
struct RelationRows {
    const float *inputReal;
    const float *inputImaginary;
    int inputStride;
    const float *forecastReal;
    const float *forecastImaginary;
    int forecastStride;
};

// For bands begin … end - 1: the input's phase relation seen from band b + at, in band b's loudest
// channel: the forecast input there times the conjugate of the input at lower band low[b] and
// fraction[b]. Every row is reached through a computed index, so the loop vectorises (its lookups
// become gathers); its body is written out in the loop, as GCC leaves a loop that calls an inlined
// helper unvectorised in the x86-64-v3 clone. Built for x86-64-v3 as well as the baseline; both
// take the same operations in the same order, and differ only where the x86-64-v3 clone fuses a
// multiply and an add. Two channels take relateBoth instead.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void relateAcross(int begin, int end, int at, const int *__restrict loudest, const int *__restrict low,
                  const float *__restrict fraction, RelationRows rows, float *__restrict re, float *__restrict im)
{
    const float *__restrict inputReal = rows.inputReal;
    const float *__restrict inputImaginary = rows.inputImaginary;
    const float *__restrict forecastReal = rows.forecastReal;
    const float *__restrict forecastImaginary = rows.forecastImaginary;
    const int inputStride = rows.inputStride;
    const int forecastStride = rows.forecastStride;
    for (int b = begin; b < end; ++b) {
        const int channel = loudest[b];
        const int row = channel * inputStride + low[b];
        const float iRe = interpolate(inputReal, row, fraction[b]);
        const float iIm = interpolate(inputImaginary, row, fraction[b]);
        const int own = channel * forecastStride + b + at;
        const float fRe = forecastReal[own];
        const float fIm = forecastImaginary[own];
        re[b] = fRe * iRe + fIm * iIm;
        im[b] = fIm * iRe - fRe * iIm;
    }
}

// relateAcross for two channels, each in its own: channel c's relation of band b goes to
// re[c × relationStride + b], so that one pass serves every lookup at that distance, whichever
// channel is the loudest where it is read.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void relateBothRun(int begin, int end, int at, const int *__restrict low, const float *__restrict fraction,
                   RelationRows rows, int relationStride, float *__restrict re, float *__restrict im)
{
    const float *__restrict inputReal = rows.inputReal;
    const float *__restrict inputImaginary = rows.inputImaginary;
    const float *__restrict forecastReal = rows.forecastReal;
    const float *__restrict forecastImaginary = rows.forecastImaginary;
    const int inputStride = rows.inputStride;
    const int forecastStride = rows.forecastStride;
    for (int b = begin; b < end; ++b) {
        const float iRe0 = interpolate(inputReal, low[b], fraction[b]);
        const float iIm0 = interpolate(inputImaginary, low[b], fraction[b]);
        const float iRe1 = interpolate(inputReal, inputStride + low[b], fraction[b]);
        const float iIm1 = interpolate(inputImaginary, inputStride + low[b], fraction[b]);
        const float fRe0 = forecastReal[b + at];
        const float fIm0 = forecastImaginary[b + at];
        const float fRe1 = forecastReal[forecastStride + b + at];
        const float fIm1 = forecastImaginary[forecastStride + b + at];
        re[b] = fRe0 * iRe0 + fIm0 * iIm0;
        im[b] = fIm0 * iRe0 - fRe0 * iIm0;
        re[relationStride + b] = fRe1 * iRe1 + fIm1 * iIm1;
        im[relationStride + b] = fIm1 * iRe1 - fRe1 * iIm1;
    }
}

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) void relateBoth(int begin, int end, int at, const int *low,
                                                   const float *fraction, RelationRows rows, int relationStride,
                                                   float *re, float *im)
{
    relateBothRun(begin, end, at, low, fraction, rows, relationStride, re, im);
}

// The same operations in the same order as relateBothRun, eight bands at a time, then the rest band
// by band. Where the eight lookups are consecutive bands, they are plain loads; elsewhere the
// input's neighbouring bands are read in pairs (see interpolatePairs).
__attribute__((target("arch=x86-64-v3"))) void relateBoth(int begin, int end, int at, const int *low,
                                                          const float *fraction, RelationRows rows,
                                                          int relationStride, float *re, float *im)
{
    const int stride = rows.inputStride;
    // The input rows are padded: four bands from their last band on may be read.
    const int highest = stride - 2 * ShiftStages::kRowPadding - 1;
    int b = begin;
    for (; b + 8 <= end; b += 8) {
        const EightFloats f = loadEight(fraction + b);
        EightFloats iRe[2];
        EightFloats iIm[2];
        EightInts offset;
        if (consecutiveBands(low + b)) {
            for (int c = 0; c < 2; ++c) {
                iRe[c] = interpolateConsecutive(rows.inputReal, c * stride + low[b], f);
                iIm[c] = interpolateConsecutive(rows.inputImaginary, c * stride + low[b], f);
            }
        } else if (nearBands(low + b, highest, offset)) {
            for (int c = 0; c < 2; ++c) {
                iRe[c] = interpolateNear(rows.inputReal + c * stride, low + b, offset, f);
                iIm[c] = interpolateNear(rows.inputImaginary + c * stride, low + b, offset, f);
            }
        } else {
            int inputRows[2][8];
            for (int i = 0; i < 8; ++i) {
                inputRows[0][i] = low[b + i];
                inputRows[1][i] = stride + low[b + i];
            }
            for (int c = 0; c < 2; ++c) {
                iRe[c] = interpolatePairs(rows.inputReal, inputRows[c], f);
                iIm[c] = interpolatePairs(rows.inputImaginary, inputRows[c], f);
            }
        }
        for (int c = 0; c < 2; ++c) {
            const int own = c * rows.forecastStride + b + at;
            const EightFloats fRe = loadEight(rows.forecastReal + own);
            const EightFloats fIm = loadEight(rows.forecastImaginary + own);
            storeEight(re + c * relationStride + b, fRe * iRe[c] + fIm * iIm[c]);
            storeEight(im + c * relationStride + b, fIm * iRe[c] - fRe * iIm[c]);
        }
    }
    relateBothRun(b, end, at, low, fraction, rows, relationStride, re, im);
}
#else
void relateBoth(int begin, int end, int at, const int *low, const float *fraction, RelationRows rows,
                int relationStride, float *re, float *im)
{
    relateBothRun(begin, end, at, low, fraction, rows, relationStride, re, im);
}
#endif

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

// Bands begin … end - 1 of a source map looked up `steps` step factors below the source of band
// b + at, split into lower band and fraction.
void splitSteppedSources(int begin, int end, int at, int steps, const float *__restrict source,
                         const float *__restrict stepFactors, int bands, int *__restrict low,
                         float *__restrict fraction)
{
    for (int b = begin; b < end; ++b)
        low[b] = splitPosition(source[b + at] - float(steps) * stepFactors[b], bands, fraction[b]);
}

// `second ? b : a` by bit masks, which the vectoriser takes where if-conversion of one select more
// would leave the loop unvectorised.
[[gnu::always_inline]] inline float pickSecond(bool second, float a, float b)
{
    const std::uint32_t mask = 0u - std::uint32_t(second);
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & ~mask) | (std::bit_cast<std::uint32_t>(b) & mask));
}

// The terms of each band's prediction that its loudest channel's outputs above it give while they
// still hold the forecast, for bands begin … end - 1: the bin itself, weighted by its forecast
// input's energy, then (WithOne) the band one above and (WithLong) the band one long step above,
// each times the conjugate of its relation (oneRe/oneIm and longRe/longIm, indexed by the band
// below). Outputs are padded rows, forecasts plain; channel c's at c × the stride. Vectorises like
// relateAcross, its body written out in the loop for the same reason.
template<bool WithOne, bool WithLong, bool Stereo>
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void sumFromAboveRun(int begin, int end, int longStep, const int *__restrict loudest,
                     const float *__restrict outputReal, const float *__restrict outputImaginary, int outputStride,
                     const float *__restrict forecastReal, const float *__restrict forecastImaginary,
                     int forecastStride, const float *__restrict oneRe, const float *__restrict oneIm,
                     const float *__restrict longRe, const float *__restrict longIm, int relationStride,
                     float *__restrict aboveReal, float *__restrict aboveImaginary)
{
    // With two channels (Stereo) each value is read from both rows and the loudest one's selected,
    // which is cheaper than a gather; otherwise the row is reached through the channel's index.
    for (int b = begin; b < end; ++b) {
        const int channel = loudest[b];
        const bool second = channel != 0;
        const int own = Stereo ? b : channel * forecastStride + b;
        const int out = Stereo ? b : channel * outputStride + b;
        float fRe;
        float fIm;
        float oRe;
        float oIm;
        if constexpr (Stereo) {
            const float re0 = forecastReal[own];
            const float re1 = forecastReal[forecastStride + own];
            const float im0 = forecastImaginary[own];
            const float im1 = forecastImaginary[forecastStride + own];
            fRe = second ? re1 : re0;
            fIm = second ? im1 : im0;
            const float o0 = outputReal[out];
            const float o1 = outputReal[outputStride + out];
            const float p0 = outputImaginary[out];
            const float p1 = outputImaginary[outputStride + out];
            oRe = second ? o1 : o0;
            oIm = second ? p1 : p0;
        } else {
            fRe = forecastReal[own];
            fIm = forecastImaginary[own];
            oRe = outputReal[out];
            oIm = outputImaginary[out];
        }
        const float weight = fRe * fRe + fIm * fIm;
        float re = oRe * weight;
        float im = oIm * weight;
        if constexpr (WithOne) {
            float aRe;
            float aIm;
            if constexpr (Stereo) {
                const float r0 = outputReal[out + 1];
                const float r1 = outputReal[outputStride + out + 1];
                const float i0 = outputImaginary[out + 1];
                const float i1 = outputImaginary[outputStride + out + 1];
                aRe = second ? r1 : r0;
                aIm = second ? i1 : i0;
            } else {
                aRe = outputReal[out + 1];
                aIm = outputImaginary[out + 1];
            }
            float rRe = oneRe[b];
            float rIm = oneIm[b];
            if constexpr (Stereo) {
                const float rRe1 = oneRe[relationStride + b];
                const float rIm1 = oneIm[relationStride + b];
                rRe = pickSecond(second, rRe, rRe1);
                rIm = pickSecond(second, rIm, rIm1);
            }
            re += aRe * rRe + aIm * rIm;
            im += aIm * rRe - aRe * rIm;
        }
        if constexpr (WithLong) {
            float aRe;
            float aIm;
            if constexpr (Stereo) {
                const float r0 = outputReal[out + longStep];
                const float r1 = outputReal[outputStride + out + longStep];
                const float i0 = outputImaginary[out + longStep];
                const float i1 = outputImaginary[outputStride + out + longStep];
                aRe = second ? r1 : r0;
                aIm = second ? i1 : i0;
            } else {
                aRe = outputReal[out + longStep];
                aIm = outputImaginary[out + longStep];
            }
            float rRe = longRe[b];
            float rIm = longIm[b];
            if constexpr (Stereo) {
                const float rRe1 = longRe[relationStride + b];
                const float rIm1 = longIm[relationStride + b];
                rRe = pickSecond(second, rRe, rRe1);
                rIm = pickSecond(second, rIm, rIm1);
            }
            re += aRe * rRe + aIm * rIm;
            im += aIm * rRe - aRe * rIm;
        }
        aboveReal[b] = re;
        aboveImaginary[b] = im;
    }
}

// The rows of sumFromAboveRun, for its eight-band version.
struct AboveRows {
    const int *loudest;
    const float *outputReal;
    const float *outputImaginary;
    int outputStride;
    const float *forecastReal;
    const float *forecastImaginary;
    int forecastStride;
    const float *oneRe;
    const float *oneIm;
    const float *longRe;
    const float *longIm;
    int relationStride;
    float *aboveReal;
    float *aboveImaginary;
};

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) int stereoSumsFromAbove(int begin, int, int, bool, const AboveRows &)
{
    return begin;
}

// Eight values of a row from channel 0's or, where `second` is set, from channel 1's (`stride` on).
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats pick(EightInts second, const float *row,
                                                                                int stride, int at)
{
    return second ? loadEight(row + stride + at) : loadEight(row + at);
}

// sumFromAboveRun<true, WithLong, true> eight bands at a time, the same operations in the same order:
// both channels' values read by plain loads and the loudest one's selected (the loop the compiler
// makes of it reads them by masked loads). Returns the first band left to sumFromAboveRun.
template<bool WithLong>
__attribute__((target("arch=x86-64-v3"), always_inline)) inline int stereoSumsFromAboveRun(int begin, int end,
                                                                                           int longStep,
                                                                                           const AboveRows &rows)
{
    const int outputs = rows.outputStride;
    const int relations = rows.relationStride;
    int b = begin;
    for (; b + 8 <= end; b += 8) {
        EightInts channel;
        std::memcpy(&channel, rows.loudest + b, sizeof channel);
        const EightInts second = channel != 0;
        const EightFloats fRe = pick(second, rows.forecastReal, rows.forecastStride, b);
        const EightFloats fIm = pick(second, rows.forecastImaginary, rows.forecastStride, b);
        const EightFloats oRe = pick(second, rows.outputReal, outputs, b);
        const EightFloats oIm = pick(second, rows.outputImaginary, outputs, b);
        const EightFloats weight = fRe * fRe + fIm * fIm;
        EightFloats re = oRe * weight;
        EightFloats im = oIm * weight;
        {
            const EightFloats aRe = pick(second, rows.outputReal, outputs, b + 1);
            const EightFloats aIm = pick(second, rows.outputImaginary, outputs, b + 1);
            const EightFloats rRe = pick(second, rows.oneRe, relations, b);
            const EightFloats rIm = pick(second, rows.oneIm, relations, b);
            re += aRe * rRe + aIm * rIm;
            im += aIm * rRe - aRe * rIm;
        }
        if constexpr (WithLong) {
            const EightFloats aRe = pick(second, rows.outputReal, outputs, b + longStep);
            const EightFloats aIm = pick(second, rows.outputImaginary, outputs, b + longStep);
            const EightFloats rRe = pick(second, rows.longRe, relations, b);
            const EightFloats rIm = pick(second, rows.longIm, relations, b);
            re += aRe * rRe + aIm * rIm;
            im += aIm * rRe - aRe * rIm;
        }
        storeEight(rows.aboveReal + b, re);
        storeEight(rows.aboveImaginary + b, im);
    }
    return b;
}

__attribute__((target("arch=x86-64-v3"))) int stereoSumsFromAbove(int begin, int end, int longStep, bool withLong,
                                                                  const AboveRows &rows)
{
    return withLong ? stereoSumsFromAboveRun<true>(begin, end, longStep, rows)
                    : stereoSumsFromAboveRun<false>(begin, end, longStep, rows);
}
#else
int stereoSumsFromAbove(int begin, int, int, bool, const AboveRows &)
{
    return begin;
}
#endif

// sumFromAboveRun over every band: both terms while the band a long step above exists, then the
// one above alone, then the bin alone.
template<bool Stereo>
void sumFromAbove(int bands, int longStep, const int *loudest, const float *outputReal,
                  const float *outputImaginary, int outputStride, const float *forecastReal,
                  const float *forecastImaginary, int forecastStride, const float *oneRe, const float *oneIm,
                  const float *longRe, const float *longIm, int relationStride, float *aboveReal,
                  float *aboveImaginary)
{
    const int oneEnd = std::max(0, bands - 1);
    const int bothEnd = std::min(oneEnd, std::max(0, bands - longStep));
    auto run = [&](auto sum, int begin, int end) {
        sum(begin, end, longStep, loudest, outputReal, outputImaginary, outputStride, forecastReal,
            forecastImaginary, forecastStride, oneRe, oneIm, longRe, longIm, relationStride, aboveReal,
            aboveImaginary);
    };
    int bothBegin = 0;
    int oneBegin = bothEnd;
    if constexpr (Stereo) {
        const AboveRows rows{loudest,        outputReal, outputImaginary, outputStride, forecastReal,
                             forecastImaginary, forecastStride, oneRe, oneIm, longRe,
                             longIm,         relationStride, aboveReal, aboveImaginary};
        bothBegin = stereoSumsFromAbove(0, bothEnd, longStep, true, rows);
        oneBegin = stereoSumsFromAbove(bothEnd, oneEnd, longStep, false, rows);
    }
    run(sumFromAboveRun<true, true, Stereo>, bothBegin, bothEnd);
    run(sumFromAboveRun<true, false, Stereo>, oneBegin, oneEnd);
    run(sumFromAboveRun<false, false, Stereo>, oneEnd, bands);
}

} // namespace

void ShiftStages::relateLoudest(bool unitSteps, bool uniformSteps)
{
    // The terms of the main prediction that do not depend on this block's new outputs, for the
    // loudest channel of each band: the input's phase relations to the bands one and one long step
    // below, and the contributions of the bin itself and of the bands above, whose outputs still
    // hold the forecast. With unit steps every lookup lies a whole number of bands from a source,
    // split once by locateSources.
    const int bands = m_bands;
    const int longStep = std::min(m_longStep, bands);
    const int *loudest = m_loudest.data();
    const RelationRows rows{m_inputReal.data() + kRowPadding, m_inputImaginary.data() + kRowPadding,
                            m_paddedStride, m_forecastReal.data(), m_forecastImaginary.data(), bands};
    auto splitSteps = [&](SourceSplit &split, int begin, int end, int at, int steps, const float *factors) {
        splitSteppedSources(begin, end, at, steps, m_source.data(), factors, bands, split.low.data(),
                            split.fraction.data());
    };

    // Below: none for band 0, none a long step below the first long step of bands.
    const int relationRows = m_channels == 2 ? 2 : 1;
    for (int row = 0; row < relationRows; ++row) {
        const std::size_t start = std::size_t(row) * std::size_t(bands);
        m_downReal[start] = m_downImaginary[start] = 0.0f;
        std::fill_n(m_downLongReal.begin() + start, longStep, 0.0f);
        std::fill_n(m_downLongImaginary.begin() + start, longStep, 0.0f);
    }
    if (!unitSteps) {
        splitSteps(m_oneBelow, 1, bands, 0, 1, m_stepDown.data());
        splitSteps(m_longBelow, longStep, bands, 0, m_longStep, m_stepDown.data());
    }
    if (m_channels == 2) {
        relateStereoPairs(unitSteps, uniformSteps);
        return;
    }
    relateAcross(1, bands, 0, loudest, m_oneBelow.low.data(), m_oneBelow.fraction.data(), rows,
                 m_downReal.data(), m_downImaginary.data());
    relateAcross(longStep, bands, 0, loudest, m_longBelow.low.data(), m_longBelow.fraction.data(), rows,
                 m_downLongReal.data(), m_downLongImaginary.data());

    // Above, indexed by the band below, in the band's own loudest channel. With the same step
    // factor everywhere, the lookups are the downward ones of the band above.
    const int oneEnd = std::max(0, bands - 1);
    const int longEnd = bands - longStep;
    int oneAt = 1;
    int longAt = longStep;
    if (!uniformSteps) {
        // The step factors looking up: the downward splits are no longer needed.
        splitSteps(m_oneBelow, 0, oneEnd, 1, 1, m_stepUp.data());
        splitSteps(m_longBelow, 0, longEnd, longStep, m_longStep, m_stepUp.data());
        oneAt = longAt = 0;
    }
    relateAcross(0, oneEnd, 1, loudest, m_oneBelow.low.data() + oneAt, m_oneBelow.fraction.data() + oneAt, rows,
                 m_oneAboveReal.data(), m_oneAboveImaginary.data());
    relateAcross(0, longEnd, longStep, loudest, m_longBelow.low.data() + longAt,
                 m_longBelow.fraction.data() + longAt, rows, m_longAboveReal.data(), m_longAboveImaginary.data());

    sumFromAbove<false>(bands, m_longStep, loudest, m_outputReal.data() + kRowPadding,
                        m_outputImaginary.data() + kRowPadding, m_paddedStride, rows.forecastReal,
                        rows.forecastImaginary, bands, m_oneAboveReal.data(), m_oneAboveImaginary.data(),
                        m_longAboveReal.data(), m_longAboveImaginary.data(), bands, m_aboveReal.data(),
                        m_aboveImaginary.data());
}

void ShiftStages::relateStereoPairs(bool unitSteps, bool uniformSteps)
{
    // relateLoudest for two channels: each relation is taken in both channels, once per lookup
    // distance, and the loudest channel's is selected where it is read (here in the sums from
    // above, then in chainStereo). With the same step factor everywhere, the relations of the bands
    // one and one long step above are the downward ones of those bands: no pass of their own.
    const int bands = m_bands;
    const int longStep = std::min(m_longStep, bands);
    const RelationRows rows{m_inputReal.data() + kRowPadding, m_inputImaginary.data() + kRowPadding,
                            m_paddedStride, m_forecastReal.data(), m_forecastImaginary.data(), bands};
    // With unit steps the forecast took the relations one band below up to m_relatedBelowUpTo.
    const int oneBegin = unitSteps ? std::max(1, m_relatedBelowUpTo) : 1;
    relateBoth(oneBegin, bands, 0, m_oneBelow.low.data(), m_oneBelow.fraction.data(), rows, bands,
               m_downReal.data(), m_downImaginary.data());
    relateBoth(longStep, bands, 0, m_longBelow.low.data(), m_longBelow.fraction.data(), rows, bands,
               m_downLongReal.data(), m_downLongImaginary.data());
    const float *oneRe = m_downReal.data() + 1;
    const float *oneIm = m_downImaginary.data() + 1;
    const float *longRe = m_downLongReal.data() + longStep;
    const float *longIm = m_downLongImaginary.data() + longStep;
    if (!uniformSteps) {
        const int oneEnd = std::max(0, bands - 1);
        const int longEnd = bands - longStep;
        splitSteppedSources(0, oneEnd, 1, 1, m_source.data(), m_stepUp.data(), bands, m_oneBelow.low.data(),
                            m_oneBelow.fraction.data());
        splitSteppedSources(0, longEnd, longStep, m_longStep, m_source.data(), m_stepUp.data(), bands,
                            m_longBelow.low.data(), m_longBelow.fraction.data());
        relateBoth(0, oneEnd, 1, m_oneBelow.low.data(), m_oneBelow.fraction.data(), rows, bands,
                   m_oneAboveReal.data(), m_oneAboveImaginary.data());
        relateBoth(0, longEnd, longStep, m_longBelow.low.data(), m_longBelow.fraction.data(), rows, bands,
                   m_longAboveReal.data(), m_longAboveImaginary.data());
        oneRe = m_oneAboveReal.data();
        oneIm = m_oneAboveImaginary.data();
        longRe = m_longAboveReal.data();
        longIm = m_longAboveImaginary.data();
    }
    sumFromAbove<true>(bands, m_longStep, m_loudest.data(), m_outputReal.data() + kRowPadding,
                       m_outputImaginary.data() + kRowPadding, m_paddedStride, rows.forecastReal,
                       rows.forecastImaginary, bands, oneRe, oneIm, longRe, longIm, bands, m_aboveReal.data(),
                       m_aboveImaginary.data());
}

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

namespace {

// What the stereo chain needs of each band besides this block's outputs: the loudest channel's
// output when its prediction comes out empty (its forecast input at the forecast energy), and the
// other channel's output as a factor on the loudest one's plus a term of its own. The other channel is the loudest one's
// output turned by their forecast inputs' relation and scaled to its own forecast energy; as the
// loudest output's energy is its forecast energy, that scale depends on the forecasts alone. Where
// the turned output would hold almost nothing, the factor is 0 and the term is the other channel's
// forecast input at its energy, elsewhere 0. The rows are plain, channel c's at c × bands. For
// bands begin … end - 1.
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void stereoLocksRun(int begin, int end, int bands, const int *__restrict loudest,
                    const float *__restrict forecastReal, const float *__restrict forecastImaginary,
                    const float *__restrict forecastEnergy, float *__restrict loudEmptyReal,
                    float *__restrict loudEmptyImaginary, float *__restrict factorReal,
                    float *__restrict factorImaginary, float *__restrict ownReal, float *__restrict ownImaginary)
{
    const float floor = spectral::kShapeFloor;
    for (int b = begin; b < end; ++b) {
        const bool second = loudest[b] != 0;
        const float re0 = forecastReal[b];
        const float re1 = forecastReal[bands + b];
        const float im0 = forecastImaginary[b];
        const float im1 = forecastImaginary[bands + b];
        const float e0 = forecastEnergy[b];
        const float e1 = forecastEnergy[bands + b];
        const float lockRe = second ? re1 : re0;
        const float lockIm = second ? im1 : im0;
        const float lockEnergy = second ? e1 : e0;
        const float otherRe = second ? re0 : re1;
        const float otherIm = second ? im0 : im1;
        const float otherEnergy = second ? e0 : e1;
        const float lockScale = std::sqrt(lockEnergy / (lockRe * lockRe + lockIm * lockIm + floor));
        loudEmptyReal[b] = lockRe * lockScale;
        loudEmptyImaginary[b] = lockIm * lockScale;
        // other forecast input × conj(loudest forecast input)
        const float relRe = otherRe * lockRe + otherIm * lockIm;
        const float relIm = otherIm * lockRe - otherRe * lockIm;
        const float turnedNorm = lockEnergy * (relRe * relRe + relIm * relIm);
        const bool empty = turnedNorm <= floor;
        const float factor = empty ? 0.0f : std::sqrt(otherEnergy / std::max(turnedNorm, floor));
        factorReal[b] = relRe * factor;
        factorImaginary[b] = relIm * factor;
        const float ownScale = empty ? std::sqrt(otherEnergy / (otherRe * otherRe + otherIm * otherIm + floor)) : 0.0f;
        ownReal[b] = otherRe * ownScale;
        ownImaginary[b] = otherIm * ownScale;
    }
}

#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) void stereoLocks(int bands, const int *loudest, const float *forecastReal,
                                                    const float *forecastImaginary, const float *forecastEnergy,
                                                    float *loudEmptyReal, float *loudEmptyImaginary, float *factorReal,
                                                    float *factorImaginary, float *ownReal, float *ownImaginary)
{
    stereoLocksRun(0, bands, bands, loudest, forecastReal, forecastImaginary, forecastEnergy, loudEmptyReal,
                   loudEmptyImaginary, factorReal, factorImaginary, ownReal, ownImaginary);
}

// The same operations in the same order as stereoLocksRun, eight bands at a time, the own terms
// worked out only for eight bands of which one at least is empty; then the rest band by band.
__attribute__((target("arch=x86-64-v3"))) void stereoLocks(int bands, const int *loudest,
                                                           const float *forecastReal,
                                                           const float *forecastImaginary,
                                                           const float *forecastEnergy, float *loudEmptyReal,
                                                           float *loudEmptyImaginary, float *factorReal,
                                                           float *factorImaginary, float *ownReal,
                                                           float *ownImaginary)
{
    typedef long long FourLongs __attribute__((vector_size(32)));
    const EightFloats floor = EightFloats{} + spectral::kShapeFloor;
    const EightFloats zero = EightFloats{};
    int b = 0;
    for (; b + 8 <= bands; b += 8) {
        EightInts channel;
        std::memcpy(&channel, loudest + b, sizeof channel);
        const EightInts second = channel != 0;
        const EightFloats re0 = loadEight(forecastReal + b);
        const EightFloats re1 = loadEight(forecastReal + bands + b);
        const EightFloats im0 = loadEight(forecastImaginary + b);
        const EightFloats im1 = loadEight(forecastImaginary + bands + b);
        const EightFloats e0 = loadEight(forecastEnergy + b);
        const EightFloats e1 = loadEight(forecastEnergy + bands + b);
        const EightFloats lockRe = second ? re1 : re0;
        const EightFloats lockIm = second ? im1 : im0;
        const EightFloats lockEnergy = second ? e1 : e0;
        const EightFloats otherRe = second ? re0 : re1;
        const EightFloats otherIm = second ? im0 : im1;
        const EightFloats otherEnergy = second ? e0 : e1;
        const EightFloats lockScale =
            __builtin_ia32_sqrtps256(lockEnergy / (lockRe * lockRe + lockIm * lockIm + floor));
        storeEight(loudEmptyReal + b, lockRe * lockScale);
        storeEight(loudEmptyImaginary + b, lockIm * lockScale);
        const EightFloats relRe = otherRe * lockRe + otherIm * lockIm;
        const EightFloats relIm = otherIm * lockRe - otherRe * lockIm;
        const EightFloats turnedNorm = lockEnergy * (relRe * relRe + relIm * relIm);
        const EightInts empty = turnedNorm <= floor;
        const EightFloats bounded = turnedNorm < floor ? floor : turnedNorm;
        const EightFloats factor = empty ? zero : __builtin_ia32_sqrtps256(otherEnergy / bounded);
        storeEight(factorReal + b, relRe * factor);
        storeEight(factorImaginary + b, relIm * factor);
        EightFloats ownScale = zero;
        if (!__builtin_ia32_ptestz256(FourLongs(empty), FourLongs(empty))) {
            const EightFloats scale =
                __builtin_ia32_sqrtps256(otherEnergy / (otherRe * otherRe + otherIm * otherIm + floor));
            ownScale = empty ? scale : zero;
        }
        storeEight(ownReal + b, otherRe * ownScale);
        storeEight(ownImaginary + b, otherIm * ownScale);
    }
    stereoLocksRun(b, bands, bands, loudest, forecastReal, forecastImaginary, forecastEnergy, loudEmptyReal,
                   loudEmptyImaginary, factorReal, factorImaginary, ownReal, ownImaginary);
}
#else
void stereoLocks(int bands, const int *loudest, const float *forecastReal, const float *forecastImaginary,
                 const float *forecastEnergy, float *loudEmptyReal, float *loudEmptyImaginary, float *factorReal,
                 float *factorImaginary, float *ownReal, float *ownImaginary)
{
    stereoLocksRun(0, bands, bands, loudest, forecastReal, forecastImaginary, forecastEnergy, loudEmptyReal,
                   loudEmptyImaginary, factorReal, factorImaginary, ownReal, ownImaginary);
}
#endif

// The rows the stereo chain's quiet bands are found in and written to (see quietBands).
struct QuietRows {
    const float *energy; // forecast energies, plain, channel c's at c × bands
    const float *downReal; // relations one band and one long step below, both channels'
    const float *downImaginary;
    const float *downLongReal;
    const float *downLongImaginary;
    const float *aboveReal;
    const float *aboveImaginary;
    const int *loudest;
    const float *loudEmptyReal; // stereoLocks' terms
    const float *loudEmptyImaginary;
    const float *factorReal;
    const float *factorImaginary;
    const float *ownReal;
    const float *ownImaginary;
    float *outputReal[2];
    float *outputImaginary[2];
};

// Bands begin … end - 1 of quietBands, one at a time.
template<bool WithLong>
ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void quietBandsRun(int begin, int end, int bands, int longStep, const QuietRows &rows, std::uint64_t *quiet)
{
    const float *e0 = rows.energy;
    const float *e1 = rows.energy + bands;
    for (int b = begin; b < end; ++b) {
        const float oneLevel = std::sqrt(std::max(e0[b - 1], e1[b - 1]));
        const float oneSpread = std::max(std::abs(rows.downReal[b]) + std::abs(rows.downImaginary[b]),
                                         std::abs(rows.downReal[bands + b]) + std::abs(rows.downImaginary[bands + b]));
        float reach = oneLevel * oneSpread;
        if constexpr (WithLong) {
            const float longLevel = std::sqrt(std::max(e0[b - longStep], e1[b - longStep]));
            const float longSpread =
                std::max(std::abs(rows.downLongReal[b]) + std::abs(rows.downLongImaginary[b]),
                         std::abs(rows.downLongReal[bands + b]) + std::abs(rows.downLongImaginary[bands + b]));
            reach += longLevel * longSpread;
        }
        const float boundRe = std::abs(rows.aboveReal[b]) + reach;
        const float boundIm = std::abs(rows.aboveImaginary[b]) + reach;
        if (!(boundRe * boundRe + boundIm * boundIm < spectral::kQuietPredictionBound))
            continue;
        const int loudest = rows.loudest[b];
        const float re = rows.loudEmptyReal[b];
        const float im = rows.loudEmptyImaginary[b];
        const float factorRe = rows.factorReal[b];
        const float factorIm = rows.factorImaginary[b];
        rows.outputReal[loudest][b] = re;
        rows.outputImaginary[loudest][b] = im;
        rows.outputReal[1 - loudest][b] = rows.ownReal[b] + (re * factorRe - im * factorIm);
        rows.outputImaginary[1 - loudest][b] = rows.ownImaginary[b] + (re * factorIm + im * factorRe);
        quiet[b >> 6] |= std::uint64_t(1) << (b & 63);
    }
}

// The bands of the stereo chain whose prediction is sure to come out empty, whatever the outputs
// below hold: each output's magnitude is at most the root of its channel's forecast energy (the
// shaping gives it that energy, the lock scales to it), so the prediction's parts are at most the
// sum from above plus those magnitudes times the relations' spread; where that bound squared is
// below the floor with a margin far beyond rounding, the band takes its empty outputs (the loudest
// channel's forecast input at its energy, the other locked to it) here, and its bit is set in
// `quiet`. Such bands need not wait for the band below: the chain runs between them. Band 0 is
// left to the chain. With WithLong from `split` on.
#if ZOLV_TARGET_VERSIONS
__attribute__((target("default"))) void quietBands(int bands, int split, int longStep, const QuietRows &rows,
                                                   std::uint64_t *quiet)
{
    quietBandsRun<false>(1, split, bands, longStep, rows, quiet);
    quietBandsRun<true>(std::max(split, 1), bands, bands, longStep, rows, quiet);
}

// |x| and std::max(a, b) (a < b ? b : a) of eight floats.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats absolute(EightFloats x)
{
    return EightFloats(EightInts(x) & 0x7fffffff);
}

__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats larger(EightFloats a, EightFloats b)
{
    return a < b ? b : a;
}

// quietBands eight bands at a time, their empty outputs written whether quiet or not (the chain
// writes the others' after), the bound and outputs by the same operations; then the rest band by
// band.
__attribute__((target("arch=x86-64-v3"))) void quietBands(int bands, int split, int longStep,
                                                          const QuietRows &rows, std::uint64_t *quiet)
{
    const EightFloats bound = EightFloats{} + spectral::kQuietPredictionBound;
    const float *e0 = rows.energy;
    const float *e1 = rows.energy + bands;
    auto eightBands = [&](int b, auto withLong) __attribute__((target("arch=x86-64-v3"), always_inline)) {
        const EightFloats oneLevel = __builtin_ia32_sqrtps256(larger(loadEight(e0 + b - 1), loadEight(e1 + b - 1)));
        const EightFloats oneSpread =
            larger(absolute(loadEight(rows.downReal + b)) + absolute(loadEight(rows.downImaginary + b)),
                   absolute(loadEight(rows.downReal + bands + b)) + absolute(loadEight(rows.downImaginary + bands + b)));
        EightFloats reach = oneLevel * oneSpread;
        if constexpr (decltype(withLong)::value) {
            const EightFloats longLevel = __builtin_ia32_sqrtps256(
                larger(loadEight(e0 + b - longStep), loadEight(e1 + b - longStep)));
            const EightFloats longSpread = larger(
                absolute(loadEight(rows.downLongReal + b)) + absolute(loadEight(rows.downLongImaginary + b)),
                absolute(loadEight(rows.downLongReal + bands + b))
                    + absolute(loadEight(rows.downLongImaginary + bands + b)));
            reach += longLevel * longSpread;
        }
        const EightFloats boundRe = absolute(loadEight(rows.aboveReal + b)) + reach;
        const EightFloats boundIm = absolute(loadEight(rows.aboveImaginary + b)) + reach;
        const int bits = __builtin_ia32_movmskps256(EightFloats(boundRe * boundRe + boundIm * boundIm < bound));
        EightInts channel;
        std::memcpy(&channel, rows.loudest + b, sizeof channel);
        const EightInts second = channel != 0;
        const EightFloats re = loadEight(rows.loudEmptyReal + b);
        const EightFloats im = loadEight(rows.loudEmptyImaginary + b);
        const EightFloats factorRe = loadEight(rows.factorReal + b);
        const EightFloats factorIm = loadEight(rows.factorImaginary + b);
        const EightFloats lockedRe = loadEight(rows.ownReal + b) + (re * factorRe - im * factorIm);
        const EightFloats lockedIm = loadEight(rows.ownImaginary + b) + (re * factorIm + im * factorRe);
        storeEight(rows.outputReal[0] + b, second ? lockedRe : re);
        storeEight(rows.outputImaginary[0] + b, second ? lockedIm : im);
        storeEight(rows.outputReal[1] + b, second ? re : lockedRe);
        storeEight(rows.outputImaginary[1] + b, second ? im : lockedIm);
        const int shift = b & 63;
        quiet[b >> 6] |= std::uint64_t(bits) << shift;
        if (shift > 56)
            quiet[(b >> 6) + 1] |= std::uint64_t(bits) >> (64 - shift);
    };
    int b = 1;
    for (; b + 8 <= split; b += 8)
        eightBands(b, std::false_type{});
    quietBandsRun<false>(b, split, bands, longStep, rows, quiet);
    b = std::max(split, 1);
    for (; b + 8 <= bands; b += 8)
        eightBands(b, std::true_type{});
    quietBandsRun<true>(b, bands, bands, longStep, rows, quiet);
}
#else
void quietBands(int bands, int split, int longStep, const QuietRows &rows, std::uint64_t *quiet)
{
    quietBandsRun<false>(1, split, bands, longStep, rows, quiet);
    quietBandsRun<true>(std::max(split, 1), bands, bands, longStep, rows, quiet);
}
#endif

// The first band at or after `from` whose bit in `bits` is `set`, or `bands` if none is.
int nextBandWith(const std::uint64_t *bits, int from, int bands, bool set)
{
    if (from >= bands)
        return bands;
    const std::uint64_t flip = set ? 0 : ~std::uint64_t(0);
    int word = from >> 6;
    std::uint64_t remaining = (bits[word] ^ flip) & (~std::uint64_t(0) << (from & 63));
    const int words = (bands + 63) >> 6;
    while (remaining == 0) {
        if (++word == words)
            return bands;
        remaining = bits[word] ^ flip;
    }
    return std::min(bands, word * 64 + std::countr_zero(remaining));
}

} // namespace

ZOLV_TARGET_CLONES("arch=x86-64-v3", "default")
void ShiftStages::chainStereo(int split)
{
    // chainPrediction's steps for two channels. Only the loudest channel's prediction and its
    // shaping wait for the band below; the other channel's output follows from it by one complex
    // multiply-add whose terms stereoLocks gave. Within a run of bands with the same loudest
    // channel, its output of the band below stays in a register; a run starts from the stored one.
    const int bands = m_bands;
    const int longStep = m_longStep;
    stereoLocks(bands, m_loudest.data(), m_forecastReal.data(), m_forecastImaginary.data(), m_forecastEnergy.data(),
                m_loudEmptyReal.data(), m_loudEmptyImaginary.data(), m_lockFactorReal.data(),
                m_lockFactorImaginary.data(), m_lockOwnReal.data(), m_lockOwnImaginary.data());
    const float *loudEmptyRe = m_loudEmptyReal.data();
    const float *loudEmptyIm = m_loudEmptyImaginary.data();
    // The relations below, both channels' (see relateStereoPairs).
    const float *downRe = m_downReal.data();
    const float *downIm = m_downImaginary.data();
    const float *downLongRe = m_downLongReal.data();
    const float *downLongIm = m_downLongImaginary.data();
    const float *factorReal = m_lockFactorReal.data();
    const float *factorImaginary = m_lockFactorImaginary.data();
    const float *ownReal = m_lockOwnReal.data();
    const float *ownImaginary = m_lockOwnImaginary.data();
    float *outRe[2] = {outputReal(0), outputReal(1)};
    float *outIm[2] = {outputImaginary(0), outputImaginary(1)};
    const float *energyOf[2] = {forecastEnergy(0), forecastEnergy(1)};
    // One band of a run whose loudest channel stays the same: the band below's output of that
    // channel comes in and this band's goes out in belowRe and belowIm, so that the chain of bands
    // waits neither on the locked channel's output nor on a select between the two. Inlined into
    // each clone of this function, which a lambda is not by itself.
    auto step = [&](int b, int loudest, float &belowRe, float &belowIm, auto withLongStep)
                    __attribute__((always_inline)) {
        const std::size_t at = std::size_t(b);
        const int other = 1 - loudest;
        const std::size_t rel = at + (loudest != 0 ? std::size_t(bands) : 0);
        float re = m_aboveReal[at];
        float im = m_aboveImaginary[at];
        if constexpr (decltype(withLongStep)::value) {
            const float *longRe = outRe[loudest];
            const float *longIm = outIm[loudest];
            re += longRe[b - longStep] * downLongRe[rel] - longIm[b - longStep] * downLongIm[rel];
            im += longRe[b - longStep] * downLongIm[rel] + longIm[b - longStep] * downLongRe[rel];
        }
        re += belowRe * downRe[rel] - belowIm * downIm[rel];
        im += belowRe * downIm[rel] + belowIm * downRe[rel];
        // shape(), its empty case taken from stereoLocks.
        const float norm = re * re + im * im;
        const bool empty = norm <= spectral::kShapeFloor;
        // No divide or square root waits on the chain of bands.
        const float scale = rootOfRatio(energyOf[loudest][b], std::max(norm, spectral::kShapeFloor));
        re = empty ? loudEmptyRe[at] : re * scale;
        im = empty ? loudEmptyIm[at] : im * scale;
        outRe[loudest][b] = re;
        outIm[loudest][b] = im;
        const float factorRe = factorReal[at];
        const float factorIm = factorImaginary[at];
        outRe[other][b] = ownReal[at] + (re * factorRe - im * factorIm);
        outIm[other][b] = ownImaginary[at] + (re * factorIm + im * factorRe);
        belowRe = re;
        belowIm = im;
    };
    // The quiet bands' outputs are written first; the chain runs over the bands between them, each
    // stretch starting from the outputs below it as stored.
    std::uint64_t *quiet = m_quietBands.data();
    std::fill(m_quietBands.begin(), m_quietBands.end(), 0);
    const QuietRows quietRows{m_forecastEnergy.data(), downRe, downIm, downLongRe, downLongIm,
                              m_aboveReal.data(), m_aboveImaginary.data(), m_loudest.data(), loudEmptyRe,
                              loudEmptyIm, factorReal, factorImaginary, ownReal, ownImaginary,
                              {outRe[0], outRe[1]}, {outIm[0], outIm[1]}};
    quietBands(bands, split, longStep, quietRows, quiet);
    const int *loudestOf = m_loudest.data();
    for (int begin = 0; begin < bands;) {
        const int end = nextBandWith(quiet, begin, bands, true);
        // Runs of bands with the same loudest channel, each from that channel's output below it
        // as stored.
        for (int b = begin; b < end;) {
            const int loudest = loudestOf[b];
            int runEnd = b + 1;
            while (runEnd < end && loudestOf[runEnd] == loudest)
                ++runEnd;
            float belowRe = outRe[loudest][b - 1];
            float belowIm = outIm[loudest][b - 1];
            for (; b < std::min(runEnd, split); ++b)
                step(b, loudest, belowRe, belowIm, std::false_type{});
            for (; b < runEnd; ++b)
                step(b, loudest, belowRe, belowIm, std::true_type{});
        }
        begin = nextBandWith(quiet, end, bands, false);
    }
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

void ShiftStages::keepInputAsPrevious()
{
    // The rows trade places (their padding is zero in both): no copy.
    std::swap(m_inputReal, m_previousReal);
    std::swap(m_inputImaginary, m_previousImaginary);
}

void ShiftStages::inputFromPrevious()
{
    std::copy(m_previousReal.begin(), m_previousReal.end(), m_inputReal.begin());
    std::copy(m_previousImaginary.begin(), m_previousImaginary.end(), m_inputImaginary.begin());
}

} // namespace zolv::audio
