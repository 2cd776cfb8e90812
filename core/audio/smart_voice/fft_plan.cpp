#include "core/audio/smart_voice/fft_plan.h"

#include "core/audio/spectral/fft/fft_tables.h"

#include <cmath>

namespace zolv::audio {

namespace {

enum class Direction { Forward, Inverse };

// One complex value as a 2-lane vector (real, imaginary); may sit at any 8-byte boundary.
using ComplexLanes = double __attribute__((vector_size(16), aligned(8)));

inline ComplexLanes load(const std::complex<double> &value)
{
    return *reinterpret_cast<const ComplexLanes *>(&value);
}

inline void store(std::complex<double> &target, ComplexLanes value)
{
    *reinterpret_cast<ComplexLanes *>(&target) = value;
}

inline ComplexLanes swapped(ComplexLanes value)
{
    return __builtin_shufflevector(value, value, 1, 0);
}

// x·w with the operation order of the textbook formula (xr·wr - xi·wi, xi·wr + xr·wi).
inline ComplexLanes times(ComplexLanes x, ComplexLanes wReal, ComplexLanes wImaginarySigned)
{
    return x * wReal + swapped(x) * wImaginarySigned;
}

// One radix-4 pass of size n and stride s from `in` to `out`. The inverse conjugates the twiddles
// and turns the quarter rotation the other way. Each complex value runs as one 2-lane vector,
// with the same operations and rounding as the scalar formulas.
template <Direction direction>
void radix4Pass(const FftPlan &plan, std::size_t n, std::size_t s,
                const std::complex<double> *in, std::complex<double> *out)
{
    constexpr double conjugate = direction == Direction::Forward ? 1.0 : -1.0;
    // -i·d = (di, -dr) forward; +i·d = (-di, dr) inverse.
    constexpr ComplexLanes rotation = direction == Direction::Forward ? ComplexLanes{1.0, -1.0} : ComplexLanes{-1.0, 1.0};
    const std::size_t m = n / 4;
    const std::size_t step = plan.size() / n;
    for (std::size_t i = 0; i < m; ++i) {
        const std::complex<double> w1 = plan.twiddles[step * i];
        const std::complex<double> w2 = plan.twiddles[2 * step * i];
        const std::complex<double> w3 = plan.twiddles[3 * step * i];
        // (wr, wr) and (-wi, wi) after conjugation.
        const ComplexLanes w1r{w1.real(), w1.real()}, w1i{-conjugate * w1.imag(), conjugate * w1.imag()};
        const ComplexLanes w2r{w2.real(), w2.real()}, w2i{-conjugate * w2.imag(), conjugate * w2.imag()};
        const ComplexLanes w3r{w3.real(), w3.real()}, w3i{-conjugate * w3.imag(), conjugate * w3.imag()};
        const std::complex<double> *x0 = in + s * (4 * i);
        const std::complex<double> *x1 = x0 + s;
        const std::complex<double> *x2 = x1 + s;
        const std::complex<double> *x3 = x2 + s;
        std::complex<double> *y0 = out + s * i;
        std::complex<double> *y1 = y0 + s * m;
        std::complex<double> *y2 = y1 + s * m;
        std::complex<double> *y3 = y2 + s * m;
        for (std::size_t j = 0; j < s; ++j) {
            const ComplexLanes a0 = load(x0[j]);
            const ComplexLanes a1 = times(load(x1[j]), w1r, w1i);
            const ComplexLanes a2 = times(load(x2[j]), w2r, w2i);
            const ComplexLanes a3 = times(load(x3[j]), w3r, w3i);
            const ComplexLanes a = a0 + a2;
            const ComplexLanes b = a0 - a2;
            const ComplexLanes c = a1 + a3;
            const ComplexLanes d = swapped(a1 - a3) * rotation;
            store(y0[j], a + c);
            store(y1[j], b + d);
            store(y2[j], a - c);
            store(y3[j], b - d);
        }
    }
}

// Stockham recursion: the quarter-size transforms land in `work` (with `output` as their
// scratch), then one pass of size n combines them into `output`.
template <Direction direction>
void transform(const FftPlan &plan, std::size_t n, std::size_t s, const std::complex<double> *input,
               std::complex<double> *output, std::complex<double> *work)
{
    if (n >= 8) {
        transform<direction>(plan, n / 4, 4 * s, input, work, output);
        radix4Pass<direction>(plan, n, s, work, output);
    } else if (n == 4) {
        radix4Pass<direction>(plan, n, s, input, output);
    } else {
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

void fftRadix4(const FftPlan &plan, std::size_t n, std::size_t stride,
               const std::complex<double> *input, std::complex<double> *output,
               std::complex<double> *work)
{
    transform<Direction::Forward>(plan, n, stride, input, output, work);
}

void fftRadix4Inverse(const FftPlan &plan, std::size_t n, std::size_t stride,
                      const std::complex<double> *input, std::complex<double> *output,
                      std::complex<double> *work)
{
    transform<Direction::Inverse>(plan, n, stride, input, output, work);
}

void fftForward(FftPlan &plan, const std::complex<double> *input, std::complex<double> *output)
{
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
