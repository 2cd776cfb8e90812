#pragma once

#include <cmath>

namespace zolv::audio {

// √(a / b) for a float a ≥ 0 and a positive normal b, within a few units in the last place: √a
// times the processor's estimate e of 1/√b (12 bits) refined by one Newton step, e(3 - be²)/2.
// For a chain of bands that waits on b: a divide and a square root in a row take about twice the
// cycles of the estimate and its three multiplies, and √a, multiplied in before the Newton
// factor, need not wait for b.
[[gnu::always_inline]] inline float rootOfRatio(float a, float b)
{
#if defined(__SSE__)
    // The builtin, not the intrinsics header: that header would leave the target clones of the
    // functions after it unvectorised.
    typedef float FourFloats __attribute__((vector_size(16)));
    const float estimate = __builtin_ia32_rsqrtss(FourFloats{b, 0.0f, 0.0f, 0.0f})[0];
    return (std::sqrt(a) * estimate) * (1.5f - (0.5f * b) * (estimate * estimate));
#else
    return std::sqrt(a / b);
#endif
}

} // namespace zolv::audio
