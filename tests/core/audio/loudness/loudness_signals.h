#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

// Test signals for the loudness tests, generated in place of the EBU's reference files.
namespace zolv::testing {

// Interleaved stereo: the same sine on both channels, `dbfs` as peak level.
inline void appendSine(std::vector<float> &out, double seconds, double dbfs, double hz = 1000.0, int rate = 48000,
                       double phase = 0.0)
{
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    const std::size_t frames = static_cast<std::size_t>(std::llround(seconds * rate));
    const std::size_t start = out.size() / 2;
    for (std::size_t n = 0; n < frames; ++n) {
        const float v = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(start + n) / rate + phase));
        out.push_back(v);
        out.push_back(v);
    }
}

// Uniform noise with a level that changes every `segmentFrames` frames, different per channel.
inline std::vector<float> varyingNoise(std::size_t frames, std::size_t segmentFrames, std::uint32_t seed = 1)
{
    static constexpr double levels[] = {0.3, 0.05, 0.5, 0.01, 0.2, 0.4, 0.002, 0.15};
    std::vector<float> out(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const double level = levels[(n / segmentFrames) % 8];
        for (int c = 0; c < 2; ++c) {
            seed = seed * 1664525u + 1013904223u;
            out[2 * n + c] = static_cast<float>(level * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0)
                                                * (c == 0 ? 1.0 : 0.7));
        }
    }
    return out;
}

} // namespace zolv::testing
