/*
 * Evaluates a table angle as a cosine and sine pair in floats.
 */
#include "core/audio/spectral/fft_tables.h"

#include <cmath>

namespace zolv::audio {

UnitPhasor unitPhasor(double angle)
{
    const float rounded = static_cast<float>(angle);
    return {std::cos(rounded), std::sin(rounded)};
}

} // namespace zolv::audio
