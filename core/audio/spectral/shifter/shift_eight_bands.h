#pragma once

#include "core/audio/target_clones.h"

#include <cstring>

#if ZOLV_TARGET_VERSIONS
namespace zolv::audio::eight_bands {

// Eight bands at a time, for the x86-64-v3 versions of the forecast, the prediction terms and the
// stereo chain: the lanes' types, loads and stores and the lookups of a row at eight sources.

// Eight floats, eight lane indices and four doubles, in GCC's vector extensions: the intrinsics
// header, included here, would leave the x86-64-v3 clones of the functions after it unvectorised.
typedef float EightFloats __attribute__((vector_size(32)));
typedef int EightInts __attribute__((vector_size(32)));
typedef double FourDoubles __attribute__((vector_size(32)));

__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats loadEight(const float *values)
{
    EightFloats result;
    std::memcpy(&result, values, sizeof result);
    return result;
}

__attribute__((target("arch=x86-64-v3"), always_inline)) inline void storeEight(float *values, EightFloats result)
{
    std::memcpy(values, &result, sizeof result);
}

// Linear interpolation between bands low[i] and low[i] + 1 of a row for eight bands at once, as
// interpolate() computes it. Each pair of neighbours is one 64-bit load, so eight lookups take
// eight loads where a gather of either neighbour would take eight each.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats
interpolatePairs(const float *row, const int *low, EightFloats fraction)
{
    auto pair = [row, low](int i) __attribute__((target("arch=x86-64-v3"), always_inline)) {
        double value;
        std::memcpy(&value, row + low[i], sizeof value);
        return value;
    };
    // (below, above) of bands 0, 1 | 4, 5 and of bands 2, 3 | 6, 7: the order in which one shuffle
    // within each half of the register puts the eight values back in band order.
    const EightFloats first = __builtin_bit_cast(EightFloats, FourDoubles{pair(0), pair(1), pair(4), pair(5)});
    const EightFloats second = __builtin_bit_cast(EightFloats, FourDoubles{pair(2), pair(3), pair(6), pair(7)});
    const EightFloats below = __builtin_shuffle(first, second, EightInts{0, 2, 8, 10, 4, 6, 12, 14});
    const EightFloats above = __builtin_shuffle(first, second, EightInts{1, 3, 9, 11, 5, 7, 13, 15});
    return below + (above - below) * fraction;
}

// Whether low[0] … low[7] are eight consecutive bands, as they are wherever the source map runs
// parallel to the bands: the lookups are then two plain loads of eight neighbours.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline bool consecutiveBands(const int *low)
{
    typedef long long FourLongs __attribute__((vector_size(32)));
    EightInts bands;
    std::memcpy(&bands, low, sizeof bands);
    const EightInts offset = bands - (EightInts{0, 1, 2, 3, 4, 5, 6, 7} + low[0]);
    return __builtin_ia32_ptestz256(FourLongs(offset), FourLongs(offset));
}

// Whether each half of low[0] … low[7] lies within four bands from its first (low[0] and low[4]), as
// wherever the source map climbs by at most one band per band (a shift upwards), and whether both
// firsts are at most `highest`, so that the five bands from each first on may be read. Then
// `offset` holds each lookup's place from its half's first.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline bool nearBands(const int *low, int highest,
                                                                               EightInts &offset)
{
    typedef long long FourLongs __attribute__((vector_size(32)));
    EightInts bands;
    std::memcpy(&bands, low, sizeof bands);
    offset = bands - EightInts{low[0], low[0], low[0], low[0], low[4], low[4], low[4], low[4]};
    // Offsets below 0 or above 3 have a bit set beyond the lowest two.
    const EightInts outside = offset & ~3;
    return (low[0] <= highest) & (low[4] <= highest) & __builtin_ia32_ptestz256(FourLongs(outside), FourLongs(outside));
}

// For eight bands that nearBands accepted, band low[i] + from of a row in lane i: each half's
// values come from four bands read at once and put in place by a permute within the half (one that
// crosses the halves is slow on some processors).
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats
nearBandsFrom(const float *row, const int *low, EightInts offset, int from)
{
    typedef float FourFloats __attribute__((vector_size(16)));
    auto four = [row](int at) __attribute__((target("arch=x86-64-v3"), always_inline)) {
        FourFloats values;
        std::memcpy(&values, row + at, sizeof values);
        return values;
    };
    const EightFloats values =
        __builtin_shufflevector(four(low[0] + from), four(low[4] + from), 0, 1, 2, 3, 4, 5, 6, 7);
    return __builtin_ia32_vpermilvarps256(values, offset);
}

// interpolatePairs for eight bands that nearBands accepted: the same operations on the same values.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats
interpolateNear(const float *row, const int *low, EightInts offset, EightFloats fraction)
{
    const EightFloats below = nearBandsFrom(row, low, offset, 0);
    const EightFloats above = nearBandsFrom(row, low, offset, 1);
    return below + (above - below) * fraction;
}

// interpolatePairs for eight consecutive bands from `low` on: the same operations.
__attribute__((target("arch=x86-64-v3"), always_inline)) inline EightFloats
interpolateConsecutive(const float *row, int low, EightFloats fraction)
{
    const EightFloats below = loadEight(row + low);
    const EightFloats above = loadEight(row + low + 1);
    return below + (above - below) * fraction;
}

} // namespace zolv::audio::eight_bands
#endif
