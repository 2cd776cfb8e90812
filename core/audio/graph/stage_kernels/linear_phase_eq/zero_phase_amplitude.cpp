#include "core/audio/graph/stage_kernels/linear_phase_eq/zero_phase_amplitude.h"
#include "core/audio/target_clones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zolv::audio {

namespace {

// Eight angles of a batch side by side.
using Lanes = double __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 8;
constexpr std::size_t kVectors = kZeroPhaseBatch / kLanes;

// Reinsch's step variable: u = 2cosθ - 2 = -4 sin²(θ/2) up to π/2, u = 2cosθ + 2 = 4 cos²(θ/2)
// above, each formed without the cancellation of 2cosθ ∓ 2.
double reinschStep(double angle, bool upper) noexcept
{
    const double half = upper ? std::cos(0.5 * angle) : std::sin(0.5 * angle);
    return (upper ? 4.0 : -4.0) * half * half;
}

// One pass over the coefficients β_k = kernel[c - k] from k = c down to 1 with
//   d_k = β_k + u·b_{k+1} ± d_{k+1},  b_k = d_k ± b_{k+1}   (+ up to π/2, - above),
// leaving d_1 and b_1 per angle. Built for AVX-512 and AVX2 as well as the baseline; the operations
// and their order are the same in all, so the results are too.
ZOLV_TARGET_CLONES("avx512f", "avx2", "default")
void reinschPass(const double *kernel, std::size_t centre, const double *steps, bool upper, double *lastD,
                 double *lastB) noexcept
{
    Lanes u[kVectors], b[kVectors], d[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        for (std::size_t lane = 0; lane < kLanes; ++lane)
            u[v][lane] = steps[v * kLanes + lane];
        b[v] = Lanes{};
        d[v] = Lanes{};
    }
    if (upper) {
        for (std::size_t i = 0; i < centre; ++i) {
            const double beta = kernel[i];
            for (std::size_t v = 0; v < kVectors; ++v) {
                const Lanes next = (beta + u[v] * b[v]) - d[v];
                b[v] = next - b[v];
                d[v] = next;
            }
        }
    } else {
        for (std::size_t i = 0; i < centre; ++i) {
            const double beta = kernel[i];
            for (std::size_t v = 0; v < kVectors; ++v) {
                const Lanes next = (beta + u[v] * b[v]) + d[v];
                b[v] = next + b[v];
                d[v] = next;
            }
        }
    }
    for (std::size_t v = 0; v < kVectors; ++v) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            lastD[v * kLanes + lane] = d[v][lane];
            lastB[v * kLanes + lane] = b[v][lane];
        }
    }
}

// K = kernel[c] + 2·(±d_1 + (u/2)·b_1).
double amplitudeFrom(const double *kernel, std::size_t centre, double step, bool upper, double d1, double b1) noexcept
{
    return kernel[centre] + 2.0 * ((upper ? -d1 : d1) + 0.5 * step * b1);
}

bool upperSide(double angle) noexcept
{
    return angle > 0.5 * std::numbers::pi;
}

} // namespace

double zeroPhaseAmplitude(const double *kernel, std::size_t taps, double angle) noexcept
{
    const std::size_t centre = (taps - 1) / 2;
    const bool upper = upperSide(angle);
    const double step = reinschStep(angle, upper);
    double b = 0.0;
    double d = 0.0;
    for (std::size_t i = 0; i < centre; ++i) {
        const double next = upper ? (kernel[i] + step * b) - d : (kernel[i] + step * b) + d;
        b = upper ? next - b : next + b;
        d = next;
    }
    return amplitudeFrom(kernel, centre, step, upper, d, b);
}

void zeroPhaseAmplitudes(const double *kernel, std::size_t taps, const double *angles, std::size_t count,
                         double *amplitudes) noexcept
{
    count = std::min(count, kZeroPhaseBatch);
    if (count == 0)
        return;
    const std::size_t centre = (taps - 1) / 2;
    const bool upper = upperSide(angles[0]);
    double steps[kZeroPhaseBatch];
    for (std::size_t i = 0; i < kZeroPhaseBatch; ++i)
        steps[i] = reinschStep(angles[std::min(i, count - 1)], upper);
    double lastD[kZeroPhaseBatch];
    double lastB[kZeroPhaseBatch];
    reinschPass(kernel, centre, steps, upper, lastD, lastB);
    for (std::size_t i = 0; i < count; ++i)
        amplitudes[i] = amplitudeFrom(kernel, centre, steps[i], upper, lastD[i], lastB[i]);
}

} // namespace zolv::audio
