#pragma once

#include <cstddef>

namespace zolv::audio {

// The zero-phase amplitude of a symmetric kernel of 2c + 1 taps at an angle θ (radians per sample):
// K(θ) = kernel[c] + 2 Σ_{k=1..c} kernel[c - k] cos(kθ), summed by the Chebyshev (Clenshaw)
// recurrence in Reinsch's form, which stays accurate next to θ = 0 and θ = π, so that no cosine
// is taken per term. Any thread; allocates nothing.
double zeroPhaseAmplitude(const double *kernel, std::size_t taps, double angle) noexcept;

// Angles evaluated together by zeroPhaseAmplitudes.
inline constexpr std::size_t kZeroPhaseBatch = 32;

// K at up to kZeroPhaseBatch angles, all on one side of π/2 (all at most π/2, or all above),
// written to `amplitudes`. One pass over the kernel serves the whole batch.
void zeroPhaseAmplitudes(const double *kernel, std::size_t taps, const double *angles, std::size_t count,
                         double *amplitudes) noexcept;

} // namespace zolv::audio
