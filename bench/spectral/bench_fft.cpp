// Cost of one transform of the spectral FFT family at the lengths the spectral processors plan:
// the half-bin real transform of the short-time Fourier engine (1536 points at 44.1 and 48 kHz,
// 3072 at 96 kHz), forward into split halves and inverse from them, the plain real transform of the
// voice changer's centroid analysis (2048) and the complex plan alone (768 = 256 × 3).
#include "core/audio/spectral/fft/plain_real_fft.h"
#include "core/audio/spectral/fft/planned_fft.h"
#include "core/audio/spectral/fft/real_planned_fft.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <vector>

using namespace zolv::audio;

namespace {

// A linear congruential generator with a fixed start, so every run transforms the same values.
// Equal lengths give equal sequences: the real and imaginary inputs below are identical.
std::vector<float> noise(std::size_t length)
{
    std::vector<float> values(length);
    std::uint32_t state = 12345;
    for (float &value : values) {
        // Relies on unsigned arithmetic wrapping modulo 2^32.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits, which a float holds exactly, scaled to at least -0.5 and below 0.5.
        value = float(state >> 8) / float(1u << 24) - 0.5f;
    }
    return values;
}

// Real input of `length` points yields length / 2 bins, split into two arrays: 1536 points fill
// 768 real and 768 imaginary values. resize() runs before the loop, so planning is not timed.
void BM_HalfBinForward(benchmark::State &state)
{
    const auto length = std::size_t(state.range(0));
    RealPlannedFft fft;
    fft.resize(length);
    const std::vector<float> signal = noise(length);
    std::vector<float> real(length / 2), imaginary(length / 2);
    for (auto _ : state) {
        fft.forward(signal.data(), real.data(), imaginary.data());
        benchmark::DoNotOptimize(real.data());
        // Makes the compiler treat the output as read, so the writes of each iteration have to
        // happen.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HalfBinForward)->Arg(1536)->Arg(3072);

// The reverse shape: two arrays of length / 2 values in, `length` samples out. The input is noise
// rather than the spectrum of a real signal.
void BM_HalfBinInverse(benchmark::State &state)
{
    const auto length = std::size_t(state.range(0));
    RealPlannedFft fft;
    fft.resize(length);
    const std::vector<float> real = noise(length / 2);
    const std::vector<float> imaginary = noise(length / 2);
    std::vector<float> signal(length);
    for (auto _ : state) {
        fft.inverse(real.data(), imaginary.data(), signal.data());
        benchmark::DoNotOptimize(signal.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HalfBinInverse)->Arg(1536)->Arg(3072);

// Here the bins are interleaved complex values in one array, 1024 of them for 2048 samples.
void BM_PlainForward(benchmark::State &state)
{
    const auto length = std::size_t(state.range(0));
    PlainRealFft fft;
    fft.resize(length);
    const std::vector<float> signal = noise(length);
    std::vector<std::complex<float>> spectrum(length / 2);
    for (auto _ : state) {
        fft.forward(signal.data(), spectrum.data());
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainForward)->Arg(2048);

void BM_ComplexForward(benchmark::State &state)
{
    const auto length = std::size_t(state.range(0));
    PlannedFft fft(length);
    const std::vector<float> inputReal = noise(length);
    const std::vector<float> inputImaginary = noise(length);
    std::vector<float> outputReal(length), outputImaginary(length);
    for (auto _ : state) {
        // The transform is divided into steps. All of them run in ascending order on the same
        // buffers, so one iteration is one complete transform.
        for (std::size_t step = 0; step < fft.stepCount(); ++step)
            fft.forwardStep(step, inputReal.data(), inputImaginary.data(), outputReal.data(),
                            outputImaginary.data());
        benchmark::DoNotOptimize(outputReal.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ComplexForward)->Arg(768)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
