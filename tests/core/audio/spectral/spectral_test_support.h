#pragma once

#include "tests/fixtures/reference_fft.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

// Exact references for the spectral tests: direct transforms in double precision and seeded
// test signals.
namespace spectral_test {

using ComplexDouble = std::complex<double>;

inline std::vector<float> noise(std::size_t count, std::uint32_t seed, float amplitude = 1.0f)
{
    std::mt19937 generator(seed);
    std::vector<float> values(count);
    for (float &value : values) {
        // Top 24 bits to [-1, 1): independent of the library's distribution code.
        value = amplitude * (float(generator() >> 8) / float(1 << 23) - 1.0f);
    }
    return values;
}

// exp(sign·2πi·j/(2N)) for j < 2N: every phase of a direct transform of length N whose bins sit at
// whole or half-whole frequencies, reduced exactly in integers.
inline std::vector<ComplexDouble> halfStepRotations(std::size_t length, double sign)
{
    std::vector<ComplexDouble> rotations(2 * length);
    for (std::size_t j = 0; j < rotations.size(); ++j)
        rotations[j] = std::polar(1.0, sign * std::numbers::pi * double(j) / double(length));
    return rotations;
}

// X[k] = Σ x[n]·exp(sign·2πi·(k + binOffset)·n/N), for k < bins; binOffset a multiple of ½.
inline std::vector<ComplexDouble> directTransform(const std::vector<ComplexDouble> &input,
                                                  std::size_t bins, double binOffset, double sign)
{
    const std::size_t length = input.size();
    const std::vector<ComplexDouble> rotations = halfStepRotations(length, sign);
    const auto halfSteps = std::size_t(2.0 * binOffset);
    std::vector<ComplexDouble> output(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const std::size_t step = (2 * k + halfSteps) % (2 * length);
        ComplexDouble sum = 0.0;
        for (std::size_t n = 0, phase = 0; n < length; ++n, phase = (phase + step) % (2 * length))
            sum += input[n] * rotations[phase];
        output[k] = sum;
    }
    return output;
}

// Largest difference relative to the largest reference magnitude.
template<typename Complex>
double relativeError(const std::vector<Complex> &actual, const std::vector<ComplexDouble> &reference)
{
    double worst = 0.0;
    double scale = 0.0;
    for (std::size_t k = 0; k < reference.size(); ++k) {
        const ComplexDouble value(actual[k].real(), actual[k].imag());
        worst = std::max(worst, std::abs(value - reference[k]));
        scale = std::max(scale, std::abs(reference[k]));
    }
    return scale > 0.0 ? worst / scale : worst;
}

using Stereo = std::array<std::vector<float>, 2>;

// Runs a per-frame stereo processor (processFrame(left, right) in place) over a signal.
template<typename Processor>
Stereo processFrames(Processor &processor, const Stereo &input)
{
    Stereo output = input;
    for (std::size_t t = 0; t < input[0].size(); ++t)
        processor.processFrame(output[0][t], output[1][t]);
    return output;
}

// Strongest frequency of a Hann-windowed stretch, searched between two frequencies in steps.
inline double dominantFrequency(const std::vector<float> &signal, std::size_t begin, std::size_t count,
                                double sampleRate, double lowHz, double highHz, double stepHz = 0.1)
{
    double bestHz = lowHz;
    double bestPower = -1.0;
    for (double hz = lowHz; hz <= highHz; hz += stepHz) {
        ComplexDouble sum = 0.0;
        for (std::size_t n = 0; n < count; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(count));
            sum += double(signal[begin + n]) * window
                   * std::polar(1.0, -2.0 * std::numbers::pi * hz * double(n) / sampleRate);
        }
        if (std::norm(sum) > bestPower) {
            bestPower = std::norm(sum);
            bestHz = hz;
        }
    }
    return bestHz;
}

inline double rms(const std::vector<float> &signal, std::size_t begin)
{
    double sum = 0.0;
    for (std::size_t t = begin; t < signal.size(); ++t)
        sum += double(signal[t]) * double(signal[t]);
    return std::sqrt(sum / double(signal.size() - begin));
}

inline double sineAt(double frequencyHz, double sampleRate, std::size_t frame, double amplitude = 1.0)
{
    return amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * double(frame) / sampleRate);
}

// The reference transform, independent of the code under test.
using zolv::testing::fftInPlace;

} // namespace spectral_test
