/*
 * Answers the rate, slope and number-range questions that the free effects share, without keeping
 * any state.
 */
#include "effects/free/free_effect_constants.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zolv::freefx {

bool isSupportedRate(int sampleRate)
{
    return std::find(std::begin(kSupportedRates), std::end(kSupportedRates), sampleRate)
           != std::end(kSupportedRates);
}

void requireSupportedRate(int sampleRate)
{
    if (!isSupportedRate(sampleRate))
        throw std::invalid_argument(kUnsupportedRateText);
}

double smoothingCoefficient(int sampleRate)
{
    // At 48000 Hz the exponent is -1/384, giving about 0.0026 per frame, so roughly 63% of a step
    // is covered after 384 frames.
    return 1.0 - std::exp(-1.0 / (kSmoothingSeconds * sampleRate));
}

float toFiniteFloat(double value)
{
    if (!std::isfinite(value))
        return 0.0f;
    // Clamping comes first because narrowing an out-of-range double is undefined.
    constexpr double limit = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -limit, limit));
}

bool isAllowedSlope(std::int32_t slope)
{
    return slope == 12 || slope == 24 || slope == 36 || slope == 48;
}

} // namespace zolv::freefx
