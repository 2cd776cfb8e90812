#pragma once

#include "core/audio/graph/stage_kernels/linear_phase_eq/even_sequence_transform.h"

#include <cmath>
#include <cstddef>
#include <numbers>

namespace zolv::audio {

// The zero-phase amplitude K(θ) = kernel[c] + 2 Σ_{k=1..c} kernel[c - k] cos(kθ) of a symmetric kernel
// at many angles, from one transform instead of a pass over the kernel per angle (a non-uniform
// FFT by Gaussian gridding). K is the circular convolution of F, the trigonometric polynomial whose
// coefficients are the kernel's divided by a Gaussian's Fourier coefficients, with that Gaussian; F
// is sampled by one even-sequence transform on a grid of L = 4c points, and each K(θ) sums F over
// the 2·kGriddedSpread grid points nearest to θ against the Gaussian. The Gaussian's width balances
// the truncated sum against the aliasing of the grid: both stay below e^(-35), which the division
// by the Gaussian's coefficients (at most e^5) leaves far under 1e-12 of the sum of the
// coefficients' magnitudes.
//
// Threads: as the transform it runs on; allocates nothing beyond the transform's `prepare`.
class GriddedAmplitude {
public:
    // The grid size the transform must be prepared for: 4c for a kernel of 2c + 1 taps (c a power of
    // two, at least 4).
    static std::size_t gridSize(std::size_t taps) noexcept { return 2 * (taps - 1); }

    // `angles` ascending within 0 to π; `sink(i, K(angles[i]))` is called for i = 0, 1, … in order and
    // returns false to stop early.
    template <typename Sink>
    static void run(EvenSequenceTransform &transform, const double *kernel, std::size_t taps, const double *angles,
                    std::size_t count, Sink sink);

private:
    static constexpr int kSpread = 18;
    static constexpr std::size_t kWindow = 64; // past grid values kept; at least 2·kSpread + 1
    static_assert(kWindow >= 2 * kSpread + 1 && (kWindow & (kWindow - 1)) == 0);

    // τ of the Gaussian e^(-x²/(4τ)) on a grid of L points: L²τ = √2·π·spread.
    static double width(std::size_t grid) noexcept
    {
        const double size = static_cast<double>(grid);
        return std::numbers::sqrt2 * std::numbers::pi * kSpread / (size * size);
    }
};

template <typename Sink>
void GriddedAmplitude::run(EvenSequenceTransform &transform, const double *kernel, std::size_t taps,
                           const double *angles, std::size_t count, Sink sink)
{
    if (count == 0)
        return;
    const std::size_t centre = (taps - 1) / 2;
    const std::size_t grid = gridSize(taps);
    const std::size_t half = grid / 2;
    const double tau = width(grid);
    const double spacing = 2.0 * std::numbers::pi / static_cast<double>(grid);
    // The Gaussian's Fourier coefficient is √(τ/π)·e^(-k²τ); F's coefficients are the kernel's over it.
    const double norm = std::sqrt(std::numbers::pi / tau);
    const auto coefficient = [&](std::size_t k) {
        if (k > centre)
            return 0.0;
        const double index = static_cast<double>(k);
        return kernel[centre - k] * norm * std::exp(index * index * tau);
    };

    double window[kWindow];
    std::size_t next = 0;
    // F at grid index j (any integer), from the window: F is even and has period L.
    const auto gridValue = [&](long j) {
        long folded = j % static_cast<long>(grid);
        if (folded < 0)
            folded = -folded;
        if (folded > static_cast<long>(half))
            folded = static_cast<long>(grid) - folded;
        return window[static_cast<std::size_t>(folded) % kWindow];
    };
    const auto nearest = [&](double angle) { return static_cast<long>(std::floor(angle / spacing)); };
    const double scale = 1.0 / static_cast<double>(grid);
    const double spreadFactor = -1.0 / (4.0 * tau);
    const auto amplitudeAt = [&](double angle) {
        const long first = nearest(angle) - kSpread + 1;
        double sum = 0.0;
        for (long j = first; j < first + 2 * kSpread; ++j) {
            const double offset = angle - static_cast<double>(j) * spacing;
            sum += gridValue(j) * std::exp(offset * offset * spreadFactor);
        }
        return sum * scale;
    };
    // The highest grid index an angle's sum reads, folded into 0 … L/2 when it passes π.
    const auto lastNeeded = [&](double angle) {
        const long last = nearest(angle) + kSpread;
        return static_cast<std::size_t>(std::min(last, static_cast<long>(half)));
    };

    transform.run(grid, coefficient, half + 1, [&](std::size_t n, double value) {
        window[n % kWindow] = value;
        while (next < count && lastNeeded(angles[next]) <= n) {
            if (!sink(next, amplitudeAt(angles[next])))
                return false;
            ++next;
        }
        return next < count;
    });
}

} // namespace zolv::audio
