#pragma once

#include "core/audio/smart_voice/fft_plan.h"
#include "platform/host/memory/huge_page_allocator.h"

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace zolv::audio {

// The discrete Fourier transform of a real, even sequence e of length M = 4L (e[k] = e[M - k]),
// which is real and even too: T[n] = Σ_{k<M} e[k]·cos(2πkn/M). The M/2 + 1 distinct samples are
// folded into one real sequence y of M/2 points (y[k] = (e[k] + e[M/2 - k])/2 ∓ sin(2πk/M)·(e[k] -
// e[M/2 - k])), whose real DFT, one complex FFT of L points (the shared double-precision FFT), gives
// the even outputs T[2m] = 2·Re Y[m] directly and the odd ones by the running sum
// T[2m + 1] = T[2m - 1] + 2·Σ y[k]·sin(2πkm/(M/2)), starting from T[1] = e[0] - e[M/2] +
// 2·Σ cos(2πk/M)·(e[k] - e[M/2 - k]). So a transform of M points needs work and memory of L points,
// and only the outputs asked for are formed.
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
    // e^(2πi·j/M) for rising j: an exact coarse root every 64 steps times a fine table.
    class RisingRoots {
    public:
        explicit RisingRoots(std::size_t size);
        std::complex<double> at(std::size_t j) noexcept;

    private:
        static constexpr std::size_t kFineSteps = 64;
        double step_;
        std::complex<double> fine_[kFineSteps];
        std::complex<double> coarse_;
        std::size_t coarseBlock_;
    };

    void transformFolded(std::size_t quarter);

    FftPlan plan_;
    platform::host::LargeVector<std::complex<double>> folded_; // y, two real samples per complex value
    platform::host::LargeVector<std::complex<double>> spectrum_;
};

template <typename Sample, typename Sink>
void EvenSequenceTransform::run(std::size_t size, Sample sample, std::size_t count, Sink sink)
{
    const std::size_t half = size / 2;
    const std::size_t quarter = size / 4;
    double *folded = reinterpret_cast<double *>(folded_.data());
    const double first = sample(0);
    const double middle = sample(half);
    folded[0] = 0.5 * (first + middle);
    double oddSum = 0.5 * (first - middle);
    RisingRoots roots(size);
    for (std::size_t k = 1; k <= half / 2; ++k) {
        const std::complex<double> w = roots.at(k);
        const double low = sample(k);
        const double high = sample(half - k);
        const double mean = 0.5 * (low + high);
        const double difference = low - high;
        folded[k] = mean - w.imag() * difference;
        folded[half - k] = mean + w.imag() * difference;
        oddSum += w.real() * difference;
    }
    transformFolded(quarter);

    // Unpacking the real DFT of y from the complex FFT of its sample pairs.
    RisingRoots evenRoots(size);
    double odd = 2.0 * oddSum;
    for (std::size_t m = 0; m <= half / 2; ++m) {
        const std::complex<double> z = spectrum_[m % quarter];
        const std::complex<double> mirror = std::conj(spectrum_[(quarter - m) % quarter]);
        const std::complex<double> evenPart = 0.5 * (z + mirror);
        const std::complex<double> oddPart = std::complex<double>(0.0, -0.5) * (z - mirror);
        const std::complex<double> y = evenPart + std::conj(evenRoots.at(2 * m)) * oddPart;
        if (2 * m >= count || !sink(2 * m, 2.0 * y.real()))
            return;
        if (m == half / 2)
            return;
        if (m > 0)
            odd -= 2.0 * y.imag();
        if (2 * m + 1 >= count || !sink(2 * m + 1, odd))
            return;
    }
}

} // namespace zolv::audio
