#pragma once

#include "core/audio/pro/fft_plan.h"

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace zolv::audio {

// The discrete Fourier transform of a real, even sequence e of length M = 4L (e[k] = e[M - k]),
// which is real and even too: T[n] = Σ_{k<M} e[k]·cos(2πkn/M). The sequence is split by k mod 4
// into four real sequences of L points, packed in pairs into two complex inverse FFTs of L points
// (the shared double-precision FFT), and recombined per output with the twiddles e^(2πi·rn/M).
// So a transform of M points needs work and memory of L points, and only the outputs asked for are
// formed.
//
// Threads: one transform at a time on the thread that owns the object; `prepare` allocates, `run`
// does not.
class EvenSequenceTransform {
public:
    // Reserves room for transforms of up to `largestSize` points without touching it.
    void reserve(std::size_t largestSize);
    // Makes room for transforms of M points (a power of two, at least 16) and of every smaller size.
    void prepare(std::size_t size);

    // `sample(k)` gives e[k] for 0 ≤ k ≤ M/2; `sink(n, T[n])` receives the outputs n = 0, 1, … up to
    // `count` (at most M/2 + 1) and returns false to stop early.
    template <typename Sample, typename Sink>
    void run(std::size_t size, Sample sample, std::size_t count, Sink sink);

private:
    void transformPair(std::size_t quarter, std::vector<std::complex<double>> &output);

    FftPlan plan_;
    std::vector<std::complex<double>> input_;
    std::vector<std::complex<double>> evenPair_; // sequences k ≡ 0 and k ≡ 2 (mod 4)
    std::vector<std::complex<double>> oddPair_;  // sequences k ≡ 1 and k ≡ 3 (mod 4)
};

template <typename Sample, typename Sink>
void EvenSequenceTransform::run(std::size_t size, Sample sample, std::size_t count, Sink sink)
{
    const std::size_t quarter = size / 4;
    const auto at = [&](std::size_t k) { return sample(k <= size / 2 ? k : size - k); };
    for (std::size_t m = 0; m < quarter; ++m)
        input_[m] = {at(4 * m), at(4 * m + 2)};
    transformPair(quarter, evenPair_);
    for (std::size_t m = 0; m < quarter; ++m)
        input_[m] = {at(4 * m + 1), at(4 * m + 3)};
    transformPair(quarter, oddPair_);

    // e^(2πi·n/M) from an exact coarse step every 64 outputs times a fine table.
    constexpr std::size_t kFineSteps = 64;
    std::complex<double> fine[kFineSteps];
    const double step = 2.0 * std::numbers::pi / static_cast<double>(size);
    for (std::size_t j = 0; j < kFineSteps; ++j)
        fine[j] = std::polar(1.0, step * static_cast<double>(j));
    std::complex<double> coarse;
    const std::complex<double> halfI(0.0, 0.5);
    for (std::size_t n = 0; n < count; ++n) {
        if (n % kFineSteps == 0)
            coarse = std::polar(1.0, step * static_cast<double>(n));
        const std::complex<double> w = coarse * fine[n % kFineSteps];
        const std::size_t j = n % quarter;
        const std::size_t mirror = (quarter - j) % quarter;
        // Unpacking: for real x and y, IDFT(x + iy) = X + iY with X[j] = conj(X[-j]).
        const std::complex<double> even = evenPair_[j];
        const std::complex<double> evenMirror = std::conj(evenPair_[mirror]);
        const std::complex<double> odd = oddPair_[j];
        const std::complex<double> oddMirror = std::conj(oddPair_[mirror]);
        const std::complex<double> s0 = 0.5 * (even + evenMirror);
        const std::complex<double> s2 = -halfI * (even - evenMirror);
        const std::complex<double> s1 = 0.5 * (odd + oddMirror);
        const std::complex<double> s3 = -halfI * (odd - oddMirror);
        const std::complex<double> w2 = w * w;
        const double value = s0.real() + (w * s1).real() + (w2 * s2).real() + (w2 * w * s3).real();
        if (!sink(n, value))
            return;
    }
}

} // namespace zolv::audio
