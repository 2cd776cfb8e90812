#pragma once

#include <cstdint>

// What keeps values and samples within bounds on their way into and out of a module. Plain
// functions without state; real-time safe.

namespace zolv::lsp {

// A control value limited by its port's bounds: with the upper, lower and cyclic flags together
// first wrapped into the range (counted from the minimum), then clamped by each bound flag that is
// set. A port without bound flags passes the value unchanged.
float limitValue(std::uint32_t flags, float minimum, float maximum, float value);

// An input sample limited to +-kInputSampleLimit; NaN becomes the negative limit.
float limitInputSample(float sample);

// Writes two channel buffers into interleaved output (left on the even samples). When any sample
// is not finite, the whole output of 2 x frames samples becomes zeros and the result is false;
// otherwise denormal samples become zero (sign kept) and the result is true.
bool writeInterleavedOutput(const float *left, const float *right, float *output,
                            std::uint32_t frames);

} // namespace zolv::lsp
