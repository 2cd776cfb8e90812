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
        // The looped recording's index walks on from base, wrapping at its end (no division per tap).
        std::int64_t at = base >= 0 ? base % length : 0;
        double sum = 0.0;
        for (int t = 0; t < 2 * kHalfTaps; ++t) {
            if (base + t < 0)
                continue;
            sum += input[at] * weights[t];
            if (++at == length)
                at = 0;
        }
        reference[k] = float(sum);
    }
    return reference;
}

double toneAmplitude(const std::vector<float> &signal, std::size_t begin, std::size_t frames, double hz)
{
    // A phasor turned by one step per sample from the exact phase at the first one (a rotation
    // instead of a sine and a cosine each): over a 50 ms stretch its length drifts by about 1e-13.
    const double step = 2.0 * std::numbers::pi * hz / kOutputRate;
    const double stepCosine = std::cos(step), stepSine = std::sin(step);
    const double first = 2.0 * std::numbers::pi * hz * double(begin) / kOutputRate;
    double cosine = std::cos(first), sine = std::sin(first);
    double re = 0.0, im = 0.0;
    for (std::size_t i = begin; i < begin + frames; ++i) {
        re += signal[i] * cosine;
        im += signal[i] * sine;
        const double turned = cosine * stepCosine - sine * stepSine;
        sine = sine * stepCosine + cosine * stepSine;
        cosine = turned;
    }
    return 2.0 * std::sqrt(re * re + im * im) / double(frames);
}

} // namespace zolv::engine::testing
