/*
 * Provides a transform summed straight from its definition, together with repeatable test signals.
 * The random data comes from a seed the caller passes, and the sine depends only on its arguments,
 * so a failing test can be run again on the same samples.
 */
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

// References and signals shared by the Smart Voice tests.
namespace pro_test {

inline constexpr int kRate = 48000;

using Complex = std::complex<double>;

// X[k] = Σ x[n]·exp(sign·2πi·k·n/N), with the phase reduced exactly in integers.
inline std::vector<Complex> directDft(const std::vector<Complex> &input, double sign)
{
    const std::size_t n = input.size();
    std::vector<Complex> output(n);
    for (std::size_t k = 0; k < n; ++k) {
        long double re = 0.0L, im = 0.0L;
        for (std::size_t t = 0; t < n; ++t) {
            // Reducing k·t modulo n keeps the angle within one turn: with n = 8, k = 3 and t = 5,
            // 15 becomes 7, seven eighths of a turn.
            const double angle = sign * 2.0 * std::numbers::pi * double((k * t) % n) / double(n);
            const Complex term = input[t] * std::polar(1.0, angle);
            re += term.real();
            im += term.imag();
        }
        // Not divided by n, so a forward and then a backward pass return n times the input.
        output[k] = {double(re), double(im)};
    }
    return output;
}

inline std::vector<Complex> randomComplex(std::size_t count, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Complex> values(count);
    for (Complex &value : values)
        value = {uniform(generator), uniform(generator)};
    return values;
}

inline double sine(double frequencyHz, long long frame, double amplitude = 1.0, int sampleRate = kRate)
{
    return amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * double(frame) / sampleRate);
}

// For amplitudes, not powers: 0.1 gives -20 dB.
inline double toDb(double amplitude)
{
    return 20.0 * std::log10(amplitude);
}

// Seeded white noise in [-amplitude, amplitude).
class Noise {
public:
    explicit Noise(std::uint32_t seed) : m_generator(seed) {}
    double next(double amplitude = 1.0) { return amplitude * m_uniform(m_generator); }

private:
    std::mt19937 m_generator;
    std::uniform_real_distribution<double> m_uniform{-1.0, 1.0};
};

} // namespace pro_test
