#include "core/audio/voice/biquad.h"

#include <cmath>
#include <numbers>

namespace zolv::audio {

double processBiquadSection(BiquadSection& section, double x, int channel) noexcept
{
    const BiquadCoefficients& c = section.current;
    double& s1 = section.s1[channel];
    double& s2 = section.s2[channel];
    const double y = c[0] * x + s1;
    const double next1 = c[1] * x - c[3] * y + s2;
    const double next2 = c[2] * x - c[4] * y;
    if (!std::isfinite(y) || !std::isfinite(next1) || !std::isfinite(next2)) {
        s1 = 0.0;
        s2 = 0.0;
        return 0.0;
    }
    constexpr double flush = kDenormalFlushLevel;
    s1 = std::fabs(next1) < flush ? 0.0 : next1;
    s2 = std::fabs(next2) < flush ? 0.0 : next2;
    return y;
}

void glideBiquadSection(BiquadSection& section, float fraction) noexcept
{
    for (int i = 0; i < kBiquadCoefficientCount; ++i)
        section.current[i] += (section.target[i] - section.current[i]) * fraction;
}

void clearBiquadStates(BiquadSection& section) noexcept
{
    section.s1 = {};
    section.s2 = {};
}

void snapBiquadSection(BiquadSection& section) noexcept
{
    section.current = section.target;
}

void setPassThrough(BiquadSection& section) noexcept
{
    section = BiquadSection{};
}

void computeBiquadCoefficients(BiquadCoefficients& out, int type, double frequencyHz, double q,
                               double gainDb, int sampleRate) noexcept
{
    const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    const double c = std::cos(w);
    const double s = std::sin(w);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double alpha = s / (2.0 * q);
    const double beta = 2.0 * std::sqrt(a) * alpha;

    double b0, b1, b2, a0, a1, a2;
    switch (type) {
    case BiquadPeaking:
        b0 = 1.0 + alpha * a;
        b1 = -2.0 * c;
        b2 = 1.0 - alpha * a;
        a0 = 1.0 + alpha / a;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha / a;
        break;
    case BiquadLowShelf:
        b0 = a * ((a + 1.0) - (a - 1.0) * c + beta);
        b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * c);
        b2 = a * ((a + 1.0) - (a - 1.0) * c - beta);
        a0 = (a + 1.0) + (a - 1.0) * c + beta;
        a1 = -2.0 * ((a - 1.0) + (a + 1.0) * c);
        a2 = (a + 1.0) + (a - 1.0) * c - beta;
        break;
    case BiquadHighShelf:
        b0 = a * ((a + 1.0) + (a - 1.0) * c + beta);
        b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * c);
        b2 = a * ((a + 1.0) + (a - 1.0) * c - beta);
        a0 = (a + 1.0) - (a - 1.0) * c + beta;
        a1 = 2.0 * ((a - 1.0) - (a + 1.0) * c);
        a2 = (a + 1.0) - (a - 1.0) * c - beta;
        break;
    case BiquadHighPass:
        b0 = (1.0 + c) / 2.0;
        b1 = -(1.0 + c);
        b2 = (1.0 + c) / 2.0;
        a0 = 1.0 + alpha;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha;
        break;
    case BiquadLowPass:
        b0 = (1.0 - c) / 2.0;
        b1 = 1.0 - c;
        b2 = (1.0 - c) / 2.0;
        a0 = 1.0 + alpha;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha;
        break;
    case BiquadNotch:
        b0 = 1.0;
        b1 = -2.0 * c;
        b2 = 1.0;
        a0 = 1.0 + alpha;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha;
        break;
    default: // band-pass with 0 dB peak gain
        b0 = alpha;
        b1 = 0.0;
        b2 = -alpha;
        a0 = 1.0 + alpha;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha;
        break;
    }
    out = {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

} // namespace zolv::audio
