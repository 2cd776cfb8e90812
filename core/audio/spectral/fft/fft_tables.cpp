/*
 * Supplies the entries of the FFT tables: index 1 of length 8 gives the angle -π/4, and so about
 * (0.7071, -0.7071).
 */
#include "core/audio/spectral/fft/fft_tables.h"

#include <cmath>
#include <numbers>

namespace zolv::audio {

UnitPhasor unitPhasor(double angle)
{
    const float rounded = static_cast<float>(angle);
    return {std::cos(rounded), std::sin(rounded)};
}

double radix4TwiddleAngle(std::size_t index, std::size_t length)
{
    return -2.0 * std::numbers::pi * double(index) / double(length);
}

} // namespace zolv::audio
