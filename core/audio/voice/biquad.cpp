/*
 * Designs second-order filter coefficients and manages the state of the sections that use them. A
 * design fills a plain coefficient set; stored as a section's target, it reaches the filter by
 * gliding or by a snap.
 */
#include "core/audio/voice/biquad.h"

#include <cmath>
#include <numbers>

namespace zolv::audio {

// Forgets past input only; both coefficient sets stay.
void clearBiquadStates(BiquadSection& section) noexcept
{
    section.s1 = {};
    section.s2 = {};
}

// Keeps the filter states. A caller using glideBiquadSectionUnlessResting must reset its rest
// record to NaN afterwards.
void snapBiquadSection(BiquadSection& section) noexcept
{
    section.current = section.target;
}

void setPassThrough(BiquadSection& section) noexcept
{
    section = BiquadSection{};
}

// Needs q above 0 and a frequency between 0 and half the sample rate; beyond that the sine, and so
// alpha, turns negative and the poles can leave the unit circle.
void computeBiquadCoefficients(BiquadCoefficients& out, int type, double frequencyHz, double q,
                               double gainDb, int sampleRate) noexcept
{
    const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    const double c = std::cos(w);
    const double s = std::sin(w);
    // Square root of the amplitude gain, as peaking and shelves apply it twice: 12 dB gives about
    // 2, and 2 squared is 4. At 0 dB their numerator equals their denominator.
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
    // Dividing by a0 lets the filter loop assume a leading 1.
    out = {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

} // namespace zolv::audio
