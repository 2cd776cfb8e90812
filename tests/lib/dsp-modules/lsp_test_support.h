#pragma once

#include "lib/dsp-modules/zolv_lsp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

// Small helpers shared by the library's tests: an owning handle and interleaved stereo signals.

namespace zolv::lsp::test {

struct InstanceDeleter {
    void operator()(zolv_lsp_instance *handle) const { zolv_lsp_destroy(handle); }
};
using Instance = std::unique_ptr<zolv_lsp_instance, InstanceDeleter>;

inline Instance createInstance(const char *typeId, std::int32_t sampleRate = 48000,
                               std::uint32_t maxBlock = 512)
{
    return Instance(zolv_lsp_create(typeId, sampleRate, maxBlock));
}

// Interleaved stereo sine, both channels alike.
inline std::vector<float> stereoSine(std::uint32_t frames, float amplitude, double frequency,
                                     double sampleRate = 48000.0)
{
    std::vector<float> samples(2 * static_cast<std::size_t>(frames));
    for (std::uint32_t j = 0; j < frames; ++j) {
        const auto value = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequency * j / sampleRate));
        samples[2 * j] = value;
        samples[2 * j + 1] = value;
    }
    return samples;
}

// Processes a whole signal block by block; the output of every block is kept. Fails (returns an
// empty vector) when a block is refused.
inline std::vector<float> processSignal(zolv_lsp_instance *handle, const std::vector<float> &input,
                                        std::uint32_t blockFrames,
                                        const std::vector<float> *sidechain = nullptr)
{
    std::vector<float> output(input.size());
    const std::size_t frames = input.size() / 2;
    for (std::size_t start = 0; start < frames; start += blockFrames) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(blockFrames, frames - start));
        const float *side = sidechain != nullptr ? sidechain->data() + 2 * start : nullptr;
        if (zolv_lsp_process(handle, input.data() + 2 * start, side, output.data() + 2 * start, count) != 1)
            return {};
    }
    return output;
}

// RMS in dB of the interleaved samples from frame `from` on.
inline double rmsDb(const std::vector<float> &samples, std::size_t from = 0)
{
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 2 * from; i < samples.size(); ++i, ++count)
        sum += static_cast<double>(samples[i]) * samples[i];
    return 10.0 * std::log10(std::max(sum / std::max<std::size_t>(count, 1), 1e-30));
}

} // namespace zolv::lsp::test
