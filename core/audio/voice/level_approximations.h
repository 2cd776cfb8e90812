#pragma once

#include <cstdint>

// Level conversions for the dynamics stages' gain computers, which take a logarithm and a power
// for every frame: inline polynomials on four frames at once in place of the library's calls,
// which cost more than the rest of those stages' work per frame. Both agree with the exact
// functions to within a few units in the last place of a float (below 2e-5 dB at the levels a
// stage meets). A single value goes through the same four-lane code, so that a frame computed
// alone and one computed among others get the same bits.
namespace zolv::audio {

typedef float LevelFloats __attribute__((vector_size(16)));
typedef std::int32_t LevelInts __attribute__((vector_size(16)));

// log2 x for positive normal x: x = 2^k z with z in [0.6992, 1.3984), then
// ln z = 2 atanh t, t = (z - 1)/(z + 1), |t| < 0.167, by its series to t^9 (the first term left
// out is below 1e-9).
inline LevelFloats approximateLog2(LevelFloats x) noexcept
{
    constexpr std::int32_t kSplit = 0x3f330000; // the bits of 0.6992: z's range starts there
    constexpr std::int32_t kExponentBits = std::int32_t(0xff800000u);
    constexpr float kTwoLog2e = 2.8853900817779268f; // 2 / ln 2
    const LevelInts bits = LevelInts(x);
    const LevelInts fromSplit = bits - kSplit;
    const LevelInts exponent = fromSplit >> 23;
    const LevelFloats z = LevelFloats(bits - (fromSplit & kExponentBits));
    const LevelFloats t = (z - 1.0f) / (z + 1.0f);
    const LevelFloats t2 = t * t;
    const LevelFloats series = 1.0f + t2 * (1.0f / 3 + t2 * (1.0f / 5 + t2 * (1.0f / 7 + t2 * (1.0f / 9))));
    return __builtin_convertvector(exponent, LevelFloats) + kTwoLog2e * t * series;
}

// 2^y for y in -125 … 127 (others are taken as the nearer end): y = n + f with n the nearest
// integer and |f| ≤ ½, 2^f = e^u with u = f ln 2 by its series to u^7 (the first term left out is
// below 6e-9), then n added to the exponent. 2^0 is exactly 1.
inline LevelFloats approximateExp2(LevelFloats y) noexcept
{
    constexpr float kLowest = -125.0f; // 2^(-125 - ½) is still a normal float
    constexpr float kHighest = 127.0f;
    constexpr float kRounding = 12582912.0f; // 1.5 · 2^23: adding and taking it away rounds to an integer
    constexpr float kLn2 = 0.69314718055994531f;
    const LevelFloats low = y > kLowest ? y : LevelFloats{} + kLowest;
    const LevelFloats bounded = low < kHighest ? low : LevelFloats{} + kHighest;
    const LevelFloats n = (bounded + kRounding) - kRounding;
    const LevelFloats u = (bounded - n) * kLn2;
    const LevelFloats power =
        1.0f + u * (1.0f + u * (1.0f / 2 + u * (1.0f / 6 + u * (1.0f / 24 + u * (1.0f / 120 + u * (1.0f / 720 + u * (1.0f / 5040)))))));
    return LevelFloats(LevelInts(power) + (__builtin_convertvector(n, LevelInts) << 23));
}

// 20 log10 x and 10^(db/20) through them.
inline constexpr float kDbPerOctave = 6.0205999132796239f; // 20 log10 2
inline constexpr float kOctavesPerDb = 0.16609640474436812f; // log2(10) / 20

inline LevelFloats approximateAmplitudeToDb(LevelFloats amplitude) noexcept
{
    return kDbPerOctave * approximateLog2(amplitude);
}

inline LevelFloats approximateDbToAmplitude(LevelFloats db) noexcept
{
    return approximateExp2(kOctavesPerDb * db);
}

} // namespace zolv::audio
