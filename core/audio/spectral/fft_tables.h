#pragma once

namespace zolv::audio {

// Every FFT table entry is exp(i·angle) with the angle worked out in double precision, rounded to
// single precision and evaluated with single-precision sine and cosine, so that all tables of the
// family agree bit for bit.
struct UnitPhasor {
    float real;
    float imaginary;
};

UnitPhasor unitPhasor(double angle);

} // namespace zolv::audio
