/*
 * Computes the soft clipper's interpolation and decimation filters for factors 2, 4 and 8 and
 * hands out references to them. Each filter samples the same windowed sinc at its own spacing and
 * offset, and is then scaled until its taps add up to 1.
 */
#include "core/audio/effect_kernels/soft_clip_tables.h"

#include <cmath>
#include <numbers>
#include <numeric>

namespace zolv::audio {

namespace {

// sinc(t) under a Blackman window spanning +-32 frames.
double windowedSinc(double t) noexcept
{
    const double span = kSoftClipHalfTaps;
    if (std::fabs(t) >= span)
        return 0.0;
    const double pi = std::numbers::pi;
    // The limit at t = 0 is 1, where the quotient itself would be 0 / 0.
    const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(pi * t) / (pi * t);
    return sinc * (0.42 + 0.5 * std::cos(pi * t / span) + 0.08 * std::cos(2.0 * pi * t / span));
}

template <std::size_t N>
void normaliseToUnitGain(std::array<double, N>& taps, std::size_t count) noexcept
{
    // Decimation taps lie 1 / factor apart, so unscaled they add up to about the factor: at factor
    // 4 the signal would come out some four times too loud.
    const double sum = std::accumulate(taps.begin(), taps.begin() + count, 0.0);
    for (std::size_t i = 0; i < count; ++i)
        taps[i] /= sum;
}

SoftClipTableSet buildSet(int factor) noexcept
{
    SoftClipTableSet set;
    set.factor = factor;
    for (int phase = 0; phase < factor; ++phase) {
        auto& taps = set.phases[phase];
        for (int k = 0; k < kSoftClipPhaseTaps; ++k)
            taps[k] = windowedSinc(k - kSoftClipHalfTaps + static_cast<double>(phase) / factor);
        normaliseToUnitGain(taps, taps.size());
    }
    const int decimationTaps = 2 * kSoftClipHalfTaps * factor + 1;
    for (int l = 0; l < decimationTaps; ++l)
        set.decimation[l] = windowedSinc(static_cast<double>(l) / factor - kSoftClipHalfTaps);
    normaliseToUnitGain(set.decimation, static_cast<std::size_t>(decimationTaps));
    return set;
}

struct SoftClipTables {
    SoftClipTableSet twice = buildSet(2);
    SoftClipTableSet fourTimes = buildSet(4);
    SoftClipTableSet eightTimes = buildSet(8);
};

} // namespace

const SoftClipTableSet& softClipTableSet(int factor) noexcept
{
    // The first call builds all three sets, whichever factor it asks for; later calls only choose
    // among them.
    static const SoftClipTables tables;
    if (factor >= 8)
        return tables.eightTimes;
    if (factor >= 4)
        return tables.fourTimes;
    return tables.twice;
}

} // namespace zolv::audio
