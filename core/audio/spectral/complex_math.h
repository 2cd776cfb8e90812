#pragma once

#include <complex>

namespace zolv::audio {

// Plain single-precision complex arithmetic. std::complex's operator* guards against infinities
// through a library call; these stay inline and keep the operation order fixed.
using ComplexFloat = std::complex<float>;

inline ComplexFloat multiply(ComplexFloat a, ComplexFloat b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// a × conj(b)
inline ComplexFloat multiplyConjugate(ComplexFloat a, ComplexFloat b)
{
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

inline float squaredMagnitude(ComplexFloat a)
{
    return a.real() * a.real() + a.imag() * a.imag();
}

inline ComplexFloat scaled(ComplexFloat a, float factor)
{
    return {a.real() * factor, a.imag() * factor};
}

} // namespace zolv::audio
