/*
 * Computes complex Fourier transforms of power-of-two length with a radix-4 Stockham scheme, which
 * gives ordered results without a bit-reversal step. FftPlan::setSize builds the twiddle table and
 * scratch space once; the transforms then only look factors up. The recursion passes data back and
 * forth between output and work so that the last pass lands in output. fftForward and fftInverse
 * use the plan's own scratch, while the two radix-4 entry points take it from the caller.
 */
#include "core/audio/pro/fft_plan.h"

#include "core/audio/spectral/fft_tables.h"

#include <cmath>

namespace zolv::audio {

namespace {

enum class Direction { Forward, Inverse };

// One radix-4 pass of size n and stride s from `in` to `out`. The inverse conjugates the twiddles
// and turns the quarter rotation the other way. Complex values are read as two doubles (real,
// imaginary), which std::complex guarantees, so the inner loop vectorises two doubles at a time.
template <Direction direction>
void radix4Pass(const FftPlan &plan, std::size_t n, std::size_t s,
                const std::complex<double> *in, std::complex<double> *out)
{
    // The table holds the forward factors; flipping the sign of their imaginary part gives the
    // inverse ones.
    constexpr double conjugate = direction == Direction::Forward ? 1.0 : -1.0;
    const std::size_t m = n / 4;
    // One table serves the smaller passes too: in a plan of 64, a pass of size 16 uses every
    // fourth entry. The highest index read is 3 * step * (m - 1), which stays below three quarters
    // of the plan size.
    const std::size_t step = plan.size() / n;
    // The restrict promise requires that in and out do not overlap.
    const auto *__restrict source = reinterpret_cast<const double *>(in);
    auto *__restrict target = reinterpret_cast<double *>(out);
    for (std::size_t i = 0; i < m; ++i) {
        const std::complex<double> w1 = plan.twiddles[step * i];
        const std::complex<double> w2 = plan.twiddles[2 * step * i];
        const std::complex<double> w3 = plan.twiddles[3 * step * i];
        const double w1r = w1.real(), w1i = conjugate * w1.imag();
        const double w2r = w2.real(), w2i = conjugate * w2.imag();
        const double w3r = w3.real(), w3i = conjugate * w3.imag();
        // The four inputs of a group lie s values apart, the four outputs s * m apart. This
        // regrouping on each pass replaces a separate reordering at the end.
        const double *x0 = source + 2 * s * (4 * i);
        const double *x1 = x0 + 2 * s;
        const double *x2 = x1 + 2 * s;
        const double *x3 = x2 + 2 * s;
        double *y0 = target + 2 * s * i;
        double *y1 = y0 + 2 * s * m;
        double *y2 = y1 + 2 * s * m;
        double *y3 = y2 + 2 * s * m;
        // Runs through s interleaved transforms that share the same twiddles; j counts doubles,
        // two for each complex value.
        for (std::size_t j = 0; j < 2 * s; j += 2) {
            const double a0r = x0[j], a0i = x0[j + 1];
            const double a1r = x1[j] * w1r - x1[j + 1] * w1i, a1i = x1[j] * w1i + x1[j + 1] * w1r;
            const double a2r = x2[j] * w2r - x2[j + 1] * w2i, a2i = x2[j] * w2i + x2[j + 1] * w2r;
            const double a3r = x3[j] * w3r - x3[j + 1] * w3i, a3i = x3[j] * w3i + x3[j + 1] * w3r;
            const double ar = a0r + a2r, ai = a0i + a2i;
            const double br = a0r - a2r, bi = a0i - a2i;
            const double cr = a1r + a3r, ci = a1i + a3i;
            const double dr = a1r - a3r, di = a1i - a3i;
            y0[j] = ar + cr;
            y0[j + 1] = ai + ci;
            y2[j] = ar - cr;
            y2[j + 1] = ai - ci;
            if constexpr (direction == Direction::Forward) {
                // b ∓ i·d
                y1[j] = br + di;
                y1[j + 1] = bi - dr;
                y3[j] = br - di;
                y3[j + 1] = bi + dr;
            } else {
                y1[j] = br - di;
                y1[j + 1] = bi + dr;
                y3[j] = br + di;
                y3[j + 1] = bi - dr;
            }
        }
    }
}

// Stockham recursion: the quarter-size transforms land in `work` (with `output` as their
// scratch), then one pass of size n combines them into `output`.
template <Direction direction>
void transform(const FftPlan &plan, std::size_t n, std::size_t s, const std::complex<double> *input,
               std::complex<double> *output, std::complex<double> *work)
{
    // The product n * s stays constant. For 64 the recursion goes 64, 16, 4: the innermost pass
    // writes input to output, the next output to work, the last work to output.
    if (n >= 8) {
        transform<direction>(plan, n / 4, 4 * s, input, work, output);
        radix4Pass<direction>(plan, n, s, work, output);
    } else if (n == 4) {
        radix4Pass<direction>(plan, n, s, input, output);
    } else {
        // Reached with n = 2, for example from 32 by way of 8. It needs only sums and differences,
        // no twiddles.
        for (std::size_t i = 0; i < s; ++i) {
            const std::complex<double> a = input[i];
            const std::complex<double> b = input[i + s];
            output[i] = a + b;
            output[i + s] = a - b;
        }
    }
}

} // namespace

void FftPlan::setSize(std::size_t size)
{
    const std::size_t count = radix4TwiddleCount(size);
    twiddles.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double angle = radix4TwiddleAngle(i, size);
        twiddles[i] = {std::cos(angle), std::sin(angle)};
    }
    work.resize(size);
}

// The plan is only read here, so calls with separate output and work buffers can share it. Input
// must not overlap either buffer.
void fftRadix4(const FftPlan &plan, std::size_t n, std::size_t stride,
               const std::complex<double> *input, std::complex<double> *output,
               std::complex<double> *work)
{
    transform<Direction::Forward>(plan, n, stride, input, output, work);
}

// Nothing divides by n, so a forward transform followed by this one returns the input multiplied
// by n.
void fftRadix4Inverse(const FftPlan &plan, std::size_t n, std::size_t stride,
                      const std::complex<double> *input, std::complex<double> *output,
                      std::complex<double> *work)
{
    transform<Direction::Inverse>(plan, n, stride, input, output, work);
}

// Writes to the plan's scratch space, so one plan can serve only one such call at a time.
void fftForward(FftPlan &plan, const std::complex<double> *input, std::complex<double> *output)
{
    // A single value is its own transform; the recursion would treat it as a pair and read past
    // the input.
    if (plan.size() == 1) {
        output[0] = input[0];
        return;
    }
    fftRadix4(plan, plan.size(), 1, input, output, plan.work.data());
}

void fftInverse(FftPlan &plan, const std::complex<double> *input, std::complex<double> *output)
{
    if (plan.size() == 1) {
        output[0] = input[0];
        return;
    }
    fftRadix4Inverse(plan, plan.size(), 1, input, output, plan.work.data());
}

} // namespace zolv::audio
