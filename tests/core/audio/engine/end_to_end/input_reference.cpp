#include "input_reference.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace zolv::engine::testing {

namespace {

constexpr double kInputRate = 44100.0;
constexpr double kOutputRate = 48000.0;

} // namespace

// The rates are 147:160, so the interpolation positions repeat every 160 output frames: one tap set
// each.
std::vector<float> resampledInput(const std::vector<float> &recording, qint64 inputLeadNs, std::size_t frames)
{
    constexpr std::int64_t kInputStep = 147;
    constexpr std::int64_t kOutputStep = 160;
    constexpr int kHalfTaps = 16;
    const double first = double(inputLeadNs) * 1e-9 * kInputRate;
    std::array<std::array<double, 2 * kHalfTaps>, kOutputStep> taps{};
    std::array<std::int64_t, kOutputStep> bases{};
    for (std::int64_t phase = 0; phase < kOutputStep; ++phase) {
        const double position = first + double(phase * kInputStep) / double(kOutputStep);
        bases[std::size_t(phase)] = std::int64_t(std::floor(position)) - kHalfTaps + 1;
        for (int t = 0; t < 2 * kHalfTaps; ++t) {
            const double x = position - double(bases[std::size_t(phase)] + t);
            const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            taps[std::size_t(phase)][std::size_t(t)] = sinc * (0.5 + 0.5 * std::cos(std::numbers::pi * x / kHalfTaps));
        }
    }
    const auto length = std::int64_t(recording.size());
    const float *input = recording.data();
    std::vector<float> reference(frames);
    for (std::size_t k = 0; k < frames; ++k) {
        const auto phase = std::int64_t(k) % kOutputStep;
        const std::int64_t base = bases[std::size_t(phase)] + (std::int64_t(k) / kOutputStep) * kInputStep;
        const double *weights = taps[std::size_t(phase)].data();
        double sum = 0.0;
        for (int t = 0; t < 2 * kHalfTaps; ++t)
            if (base + t >= 0)
                sum += input[(base + t) % length] * weights[t];
        reference[k] = float(sum);
    }
    return reference;
}

double toneAmplitude(const std::vector<float> &signal, std::size_t begin, std::size_t frames, double hz)
{
    double re = 0.0, im = 0.0;
    for (std::size_t i = begin; i < begin + frames; ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * double(i) / kOutputRate;
        re += signal[i] * std::cos(phase);
        im += signal[i] * std::sin(phase);
    }
    return 2.0 * std::sqrt(re * re + im * im) / double(frames);
}

} // namespace zolv::engine::testing
