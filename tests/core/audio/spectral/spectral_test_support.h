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

// Normalised autocorrelation of a stretch at an integer lag, over its first `span` samples.
inline double autocorrelation(const std::vector<float> &signal, std::size_t begin, std::size_t lag,
                              std::size_t span)
{
    double product = 0.0;
    double early = 0.0;
    double late = 0.0;
    for (std::size_t n = begin; n < begin + span; ++n) {
        product += double(signal[n]) * double(signal[n + lag]);
        early += double(signal[n]) * double(signal[n]);
        late += double(signal[n + lag]) * double(signal[n + lag]);
    }
    return product / std::sqrt(early * late + 1e-300);
}

struct Periodicity {
    double hz = 0.0;             // autocorrelation peak within a semitone of the expected period
    double strength = 0.0;       // normalised autocorrelation there
    double shorterStrength = -1; // the largest one near a half or a third of that period
};

// The period of a stretch by normalised autocorrelation, searched within a semitone of an expected
// frequency and refined by a parabola through the peak and its neighbours. Where the strongest
// periodicity lies (an octave up or down) is told by comparing strength with shorterStrength.
inline Periodicity periodicityNear(const std::vector<float> &signal, std::size_t begin, std::size_t count,
                                   double sampleRate, double expectedHz)
{
    const double semitone = std::exp2(1.0 / 12.0);
    const double period = sampleRate / expectedHz;
    const std::size_t shortest = std::size_t(std::floor(period / semitone));
    const std::size_t longest = std::size_t(std::ceil(period * semitone));
    const std::size_t span = count - longest - 2;
    auto at = [&](std::size_t lag) { return autocorrelation(signal, begin, lag, span); };
    std::size_t best = shortest;
    double bestValue = at(shortest);
    for (std::size_t lag = shortest + 1; lag <= longest; ++lag) {
        const double value = at(lag);
        if (value > bestValue) {
            best = lag;
            bestValue = value;
        }
    }
    const double below = at(best - 1);
    const double above = at(best + 1);
    const double curvature = below - 2.0 * bestValue + above;
    const double offset = curvature < 0.0 ? std::clamp(0.5 * (below - above) / curvature, -0.5, 0.5) : 0.0;
    Periodicity result{sampleRate / (double(best) + offset), bestValue, -1.0};
    for (const double divisor : {2.0, 3.0}) {
        const double lag = (double(best) + offset) / divisor;
        for (std::size_t k = std::size_t(lag) - 1; k <= std::size_t(lag) + 2; ++k)
            result.shorterStrength = std::max(result.shorterStrength, at(k));
    }
    return result;
}

// Share of a stretch's power (Hann window) within ±tolerance of a multiple of the fundamental, or
// within the window's main lobe of it where that is wider.
inline double harmonicShare(const std::vector<float> &signal, std::size_t begin, std::size_t count,
                            double sampleRate, double fundamentalHz, double tolerance = 0.03)
{
    std::size_t length = 1;
    while (length < 2 * count)
        length *= 2;
    std::vector<ComplexDouble> spectrum(length, 0.0);
    for (std::size_t n = 0; n < count; ++n) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(n) + 0.5) / double(count));
        spectrum[n] = double(signal[begin + n]) * window;
    }
    fftInPlace(spectrum);
    const double lobeHz = 2.0 * sampleRate / double(count);
    double total = 0.0;
    double harmonic = 0.0;
    for (std::size_t k = 1; k < length / 2; ++k) {
        const double hz = double(k) * sampleRate / double(length);
        const double power = std::norm(spectrum[k]);
        total += power;
        const double nearest = std::max(1.0, std::round(hz / fundamentalHz)) * fundamentalHz;
        if (std::abs(hz - nearest) <= std::max(tolerance * nearest, lobeHz))
            harmonic += power;
    }
    return total > 0.0 ? harmonic / total : 0.0;
}

} // namespace spectral_test
