#pragma once

#include <array>
#include <cstddef>

namespace zolv::audio {

// The BS.1770 pre-filter (a high shelf of about +4 dB above 1.5 kHz, then the RLB high-pass near
// 38 Hz) for two channels, designed for the meter's sample rate exactly as the loudness library
// designs its own, in double precision.
//
// Thread: the owner's (one at a time); no allocation.
class KWeightingFilter {
public:
    explicit KWeightingFilter(int sampleRate);

    void reset();
    // Filters interleaved stereo frames and returns the sum of both channels' squared
    // K-weighted samples.
    double accumulateEnergy(const float *interleaved, std::size_t frames);

private:
    struct Section {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    Section m_shelf;
    Section m_highpass;
    // Transposed direct form II memories: [channel][section][z1, z2].
    std::array<std::array<std::array<double, 2>, 2>, 2> m_state{};
};

} // namespace zolv::audio
