#pragma once

#include <cstddef>

namespace zolv::audio {

// Every FFT table entry is exp(i·angle) with the angle worked out in double precision, rounded to
// single precision and evaluated with single-precision sine and cosine, so that all tables of the
// family agree bit for bit.
struct UnitPhasor {
    float real;
    float imaginary;
};

UnitPhasor unitPhasor(double angle);

// The radix-4 transforms of both precisions read w^k, w^2k and w^3k from one table of
// ⌊3N/4⌋ entries whose entry k has the angle -2π·k/N, formed in double precision.
inline std::size_t radix4TwiddleCount(std::size_t length)
{
    return 3 * length / 4;
}

double radix4TwiddleAngle(std::size_t index, std::size_t length);

} // namespace zolv::audio
