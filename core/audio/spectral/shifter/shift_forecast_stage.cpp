#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include "core/audio/spectral/shifter/shift_band_rows.h"
#include "core/audio/spectral/shifter/shift_eight_bands.h"

#include "core/audio/spectral/spectral_constants.h"
#include "core/audio/target_clones.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace zolv::audio {

// The forecast stage: energy and input at each band's source, the outputs advanced by its phase.

namespace {

using namespace band_rows;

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

using namespace eight_bands;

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

} // namespace zolv::audio
