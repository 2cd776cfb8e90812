#pragma once

#include "core/audio/spectral/shifter/spectral_shift_stages.h"

#include <algorithm>

// What the stage files share of the rows of bands: a fractional band position split into lower band
// and fraction, a row read there, the pitch map between frequencies and a row summed over
// channels; and the stages' conversions between bands and frequencies.
namespace zolv::audio {

namespace band_rows {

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

} // namespace band_rows

[[gnu::always_inline]] inline float ShiftStages::frequencyOfBand(float band) const
{
    return (band + 0.5f) / float(m_fftLength);
}

[[gnu::always_inline]] inline float ShiftStages::bandOfFrequency(float frequency) const
{
    return frequency * float(m_fftLength) - 0.5f;
}

} // namespace zolv::audio
