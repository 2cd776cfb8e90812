#pragma once

#include <cstdint>

namespace zolv::audio {

// tanh of two values at once, inline in four-lane vector arithmetic, within 4e-7 of std::tanh
// relatively: the voice transform's grain saturates both channels every frame, where two library
// calls cost more than the rest of its per-frame work. tanh|x| = -m / (m + 2) with m = e^(-2|x|) - 1;
// e^y = 2^n · 2^f with n the nearest integer to y·log2(e), 2^f - 1 by its series to the seventh
// power of f·ln 2 (|f| ≤ ½), so that near 0 m keeps its relative accuracy. |x| is held at 9, where
// tanh rounds to 1. `divisor` (positive) divides both results within the same division, for a caller
// that scales them back (the grain divides by its drive).
inline void pairedTanh(float first, float second, float &firstTanh, float &secondTanh, float divisor = 1.0f)
{
    typedef float Four __attribute__((vector_size(16)));
    typedef std::int32_t FourInts __attribute__((vector_size(16)));
    constexpr float kHeldAt = 9.0f;
    constexpr float kMinusTwoLog2e = -2.8853900817779268f; // -2·log2(e)
    constexpr float kLn2 = 0.69314718055994531f;
    constexpr float kRounding = 12582912.0f; // 1.5·2^23: adding and taking it away rounds to an integer
    const Four x{first, second, 0.0f, 0.0f};
    const FourInts sign = FourInts(x) & std::int32_t(0x80000000);
    Four magnitude = Four(FourInts(x) & std::int32_t(0x7fffffff));
    magnitude = magnitude < kHeldAt ? magnitude : Four{} + kHeldAt;
    const Four y = magnitude * kMinusTwoLog2e;
    const Four n = (y + kRounding) - kRounding;
    const Four u = (y - n) * kLn2;
    const Four series =
        u * (1.0f + u * (1.0f / 2 + u * (1.0f / 6 + u * (1.0f / 24 + u * (1.0f / 120 + u * (1.0f / 720 + u * (1.0f / 5040)))))));
    const FourInts exponent = __builtin_convertvector(n, FourInts) << 23;
    const Four scaled = Four(FourInts(1.0f + series) + exponent);
    const Four minusOne = n == 0.0f ? series : scaled - 1.0f;
    const Four tanh = -minusOne / ((minusOne + 2.0f) * divisor);
    const Four result = Four(FourInts(tanh) | sign);
    firstTanh = result[0];
    secondTanh = result[1];
}

} // namespace zolv::audio
