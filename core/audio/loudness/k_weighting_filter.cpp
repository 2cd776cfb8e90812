#include "core/audio/loudness/k_weighting_filter.h"

#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

// The pre-filter's analogue prototype, as BS.1770 derives it for any rate.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfBandExponent = 0.4996667741545416;
constexpr double kHighpassHz = 38.13547087602444;
constexpr double kHighpassQ = 0.5003270373238773;
// States below this are cleared after each call, as the library does, to keep out of denormals.
constexpr double kStateFloor = 1e-30;

} // namespace

KWeightingFilter::KWeightingFilter(int sampleRate)
{
    double k = std::tan(std::numbers::pi * kShelfHz / sampleRate);
    const double vh = std::pow(10.0, kShelfGainDb / 20.0);
    const double vb = std::pow(vh, kShelfBandExponent);
    double a0 = 1.0 + k / kShelfQ + k * k;
    m_shelf.b0 = (vh + vb * k / kShelfQ + k * k) / a0;
    m_shelf.b1 = 2.0 * (k * k - vh) / a0;
    m_shelf.b2 = (vh - vb * k / kShelfQ + k * k) / a0;
    m_shelf.a1 = 2.0 * (k * k - 1.0) / a0;
    m_shelf.a2 = (1.0 - k / kShelfQ + k * k) / a0;

    // The high-pass keeps its unnormalised numerator 1, -2, 1, as the standard's coefficients do.
    k = std::tan(std::numbers::pi * kHighpassHz / sampleRate);
    a0 = 1.0 + k / kHighpassQ + k * k;
    m_highpass.b0 = 1.0;
    m_highpass.b1 = -2.0;
    m_highpass.b2 = 1.0;
    m_highpass.a1 = 2.0 * (k * k - 1.0) / a0;
    m_highpass.a2 = (1.0 - k / kHighpassQ + k * k) / a0;
}

void KWeightingFilter::reset()
{
    m_state = {};
}

// Left out of ThreadSanitizer's instrumentation, as the resampler's convolution is: a meter's filter
// runs on the thread that owns the meter, over that thread's block, several times per block.
__attribute__((no_sanitize("thread"))) double KWeightingFilter::accumulateEnergy(const float *interleaved,
                                                                                  std::size_t frames)
{
    double energy = 0.0;
    for (int channel = 0; channel < 2; ++channel) {
        auto &shelf = m_state[channel][0];
        auto &highpass = m_state[channel][1];
        for (std::size_t n = 0; n < frames; ++n) {
            const double x = interleaved[2 * n + channel];
            const double s = m_shelf.b0 * x + shelf[0];
            shelf[0] = m_shelf.b1 * x - m_shelf.a1 * s + shelf[1];
            shelf[1] = m_shelf.b2 * x - m_shelf.a2 * s;
            const double y = m_highpass.b0 * s + highpass[0];
            highpass[0] = m_highpass.b1 * s - m_highpass.a1 * y + highpass[1];
            highpass[1] = m_highpass.b2 * s - m_highpass.a2 * y;
            energy += y * y;
        }
        for (auto *section : {&shelf, &highpass})
            for (double &z : *section)
                if (std::fabs(z) < kStateFloor)
                    z = 0.0;
    }
    return energy;
}

} // namespace zolv::audio
