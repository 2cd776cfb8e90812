#pragma once

#include "core/audio/effect_kernels/effect_kernel_support.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

// Signals and comparisons shared by the effect kernel tests. Stereo signals are interleaved.
namespace effects_test {

inline constexpr int kRate = 48000;

using Interleaved = std::vector<float>;

inline Interleaved silence(std::size_t frames)
{
    return Interleaved(2 * frames, 0.0f);
}

// A sine on both channels, the right one scaled by `rightScale`.
inline Interleaved sine(std::size_t frames, double frequencyHz, double amplitude, double rightScale = 1.0,
                        int sampleRate = kRate)
{
    Interleaved out(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const double x = amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * double(n) / sampleRate);
        out[2 * n] = float(x);
        out[2 * n + 1] = float(x * rightScale);
    }
    return out;
}

// Seeded uniform noise in [-amplitude, amplitude), independent per channel.
inline Interleaved noise(std::size_t frames, std::uint32_t seed, float amplitude)
{
    std::mt19937 generator(seed);
    Interleaved out(2 * frames);
    for (float& value : out)
        value = amplitude * (float(generator() >> 8) / float(1 << 23) - 1.0f);
    return out;
}

// Speech-like test material: a harmonic tone with a moving level, bursts of sibilant noise and
// pauses, so that every stage works (gate opens and closes, compressor and de-esser act).
inline Interleaved voiceLike(std::size_t frames, int sampleRate = kRate)
{
    std::mt19937 generator(7);
    Interleaved out(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = double(n) / sampleRate;
        const double syllable = std::fmod(t, 0.5);
        double x = 0.0;
        if (syllable < 0.3) {
            const double level = 0.5 * std::sin(std::numbers::pi * syllable / 0.3);
            for (int k = 1; k <= 6; ++k)
                x += level / k * std::sin(2.0 * std::numbers::pi * 160.0 * k * t);
        } else if (syllable < 0.38) {
            x = 0.3 * (double(generator() >> 8) / double(1 << 23) - 1.0);
        }
        out[2 * n] = float(x);
        out[2 * n + 1] = float(0.8 * x);
    }
    return out;
}

// Runs the signal through a kernel in blocks of `blockFrames` (the last block may be shorter).
template <typename Kernel>
Interleaved processInBlocks(Kernel& kernel, Interleaved signal, std::size_t blockFrames)
{
    const std::size_t frames = signal.size() / 2;
    for (std::size_t start = 0; start < frames; start += blockFrames)
        zolv::audio::processStereoFrames(kernel, signal.data() + 2 * start, std::min(blockFrames, frames - start));
    return signal;
}

template <typename Kernel>
Interleaved process(Kernel& kernel, Interleaved signal)
{
    const std::size_t frames = signal.size() / 2;
    return processInBlocks(kernel, std::move(signal), std::max<std::size_t>(frames, 1));
}

// Same bits, NaN included.
inline bool bitIdentical(const Interleaved& a, const Interleaved& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

template <typename Record>
bool sameBytes(const Record& a, const Record& b)
{
    return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

inline bool allFinite(const Interleaved& signal)
{
    return std::all_of(signal.begin(), signal.end(), [](float v) { return std::isfinite(v); });
}

inline float largestMagnitude(const Interleaved& signal, std::size_t fromFrame = 0)
{
    float largest = 0.0f;
    for (std::size_t i = 2 * fromFrame; i < signal.size(); ++i)
        largest = std::max(largest, std::fabs(signal[i]));
    return largest;
}

// RMS of one channel (0 left, 1 right) over frames [from, to).
inline double channelRms(const Interleaved& signal, int channel, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t n = from; n < to; ++n)
        sum += double(signal[2 * n + channel]) * signal[2 * n + channel];
    return std::sqrt(sum / double(to - from));
}

} // namespace effects_test
