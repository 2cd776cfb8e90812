#pragma once

#include <complex>
#include <type_traits>

namespace zolv::audio {

// Plain complex arithmetic for the single-precision spectral code and the double-precision FFT
// family alike. std::complex's operator* guards against infinities through a library call; these
// stay inline and keep the operation order fixed. The precision follows the right-hand operand,
// so the left one may be a brace list.
using ComplexFloat = std::complex<float>;
using ComplexDouble = std::complex<double>;

template <typename Real>
inline std::complex<Real> multiply(std::type_identity_t<std::complex<Real>> a, std::complex<Real> b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// a × conj(b)
template <typename Real>
inline std::complex<Real> multiplyConjugate(std::type_identity_t<std::complex<Real>> a,
                                            std::complex<Real> b)
{
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

template <typename Real>
inline Real squaredMagnitude(std::complex<Real> a)
{
    return a.real() * a.real() + a.imag() * a.imag();
}

template <typename Real>
inline std::complex<Real> scaled(std::complex<Real> a, std::type_identity_t<Real> factor)
{
    return {a.real() * factor, a.imag() * factor};
}

} // namespace zolv::audio
