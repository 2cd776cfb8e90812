#pragma once

#include <cmath>

namespace zolv::audio {

// sin of the ring modulator's phase, to within about a unit in the last place of a double, so that
// rounded to a float it is std::sin's value (a library call was a large share of the per-frame
// work). The phase is brought to r within π/4 of a multiple k of π/2, then sin or cos of r by its
// series to the 17th or 18th power (the first term left out is below 1e-19). Beyond 8 in
// magnitude (the phase stays in 0 … 2π) std::sin takes it.
inline double ringSine(double phase)
{
    constexpr double kHalfPiHigh = 1.5707963267948966; // π/2 to 50 bits: k · it is exact for |k| ≤ 5
    constexpr double kHalfPiLow = 6.123233995736766e-17; // π/2 - kHalfPiHigh
    constexpr double kTwoOverPi = 0.63661977236758134;
    constexpr double kLargest = 8.0;
    if (!(std::abs(phase) < kLargest))
        return std::sin(phase);
    const int k = int(phase * kTwoOverPi + (phase < 0.0 ? -0.5 : 0.5));
    const double quarters = double(k);
    // phase - k·high is exact (the two are within a factor of two, or k is 0).
    const double r = (phase - quarters * kHalfPiHigh) - quarters * kHalfPiLow;
    const double r2 = r * r;
    // Each series as its even and odd terms in r2², two chains half as long side by side.
    const double r4 = r2 * r2;
    double value;
    if (k & 1) {
        const double even = -1.0 / 2
                            + r4 * (-1.0 / 720 + r4 * (-1.0 / 3628800 + r4 * (-1.0 / 87178291200
                            + r4 * (-1.0 / 6402373705728000.0))));
        const double odd = 1.0 / 24 + r4 * (1.0 / 40320 + r4 * (1.0 / 479001600 + r4 * (1.0 / 20922789888000)));
        value = 1.0 + r2 * (even + r2 * odd);
    } else {
        const double even = -1.0 / 6 + r4 * (-1.0 / 5040 + r4 * (-1.0 / 39916800 + r4 * (-1.0 / 1307674368000)));
        const double odd = 1.0 / 120 + r4 * (1.0 / 362880 + r4 * (1.0 / 6227020800 + r4 * (1.0 / 355687428096000.0)));
        value = r + r * r2 * (even + r2 * odd);
    }
    return k & 2 ? -value : value;
}

} // namespace zolv::audio
