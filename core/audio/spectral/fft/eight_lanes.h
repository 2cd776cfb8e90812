#pragma once

// Eight floats in GCC's vector extensions, for the FFT kernels' x86-64-v3 versions (the intrinsics
// header would leave the x86-64-v3 clones of the functions after it unvectorised). The helpers keep
// values within the two 128-bit halves of a register where they can: a permute across the halves
// costs several times a shuffle within them on some processors.
namespace zolv::audio::lanes {

typedef float EightFloats __attribute__((vector_size(32)));
typedef float FourFloats __attribute__((vector_size(16)));

#define ZOLV_LANE_HELPER __attribute__((target("arch=x86-64-v3"), always_inline)) inline

ZOLV_LANE_HELPER EightFloats load(const float *values)
{
    EightFloats result;
    __builtin_memcpy(&result, values, sizeof result);
    return result;
}

ZOLV_LANE_HELPER void store(float *values, EightFloats value)
{
    __builtin_memcpy(values, &value, sizeof value);
}

// Four values from each of two places, low half first.
ZOLV_LANE_HELPER EightFloats loadHalves(const float *low, const float *high)
{
    FourFloats first;
    FourFloats second;
    __builtin_memcpy(&first, low, sizeof first);
    __builtin_memcpy(&second, high, sizeof second);
    return __builtin_shufflevector(first, second, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The low half to one place, the high half to another.
ZOLV_LANE_HELPER void storeHalves(float *low, float *high, EightFloats value)
{
    const FourFloats first = __builtin_shufflevector(value, value, 0, 1, 2, 3);
    const FourFloats second = __builtin_shufflevector(value, value, 4, 5, 6, 7);
    __builtin_memcpy(low, &first, sizeof first);
    __builtin_memcpy(high, &second, sizeof second);
}

// p[0], p[-1], … p[-7]: two halves read in swapped places, each reversed within itself.
ZOLV_LANE_HELPER EightFloats loadReversed(const float *p)
{
    const EightFloats swapped = loadHalves(p - 3, p - 7);
    return __builtin_shufflevector(swapped, swapped, 3, 2, 1, 0, 7, 6, 5, 4);
}

// The lanes to p[0], p[-1], … p[-7], as loadReversed reads them.
ZOLV_LANE_HELPER void storeReversed(float *p, EightFloats value)
{
    storeHalves(p - 3, p - 7, __builtin_shufflevector(value, value, 3, 2, 1, 0, 7, 6, 5, 4));
}

#undef ZOLV_LANE_HELPER

} // namespace zolv::audio::lanes
