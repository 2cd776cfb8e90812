#pragma once

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/graph_constants.h"
#include "core/audio/graph/process/analysis_probe.h"

#include "graph_test_support.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zolv::graphtest {

// Renders a graph block by block from per-source sample generators; keeps every mix's output.
struct Renderer {
    using Generator = std::function<void(std::uint64_t frame, float &left, float &right)>;

    std::unique_ptr<SessionGraph> graph;
    std::map<std::uint64_t, Generator> sources; // by source id
    std::map<std::uint64_t, bool> live;
    std::uint64_t position = 0;
    std::vector<std::vector<float>> mixOutputs; // per mix, everything rendered so far
    std::vector<std::vector<float>> blocks;

    Renderer(const GraphSpec &description, std::uint32_t rate = 48000, std::uint64_t capacity = 256)
        : graph(SessionGraph::create(description, rate, capacity))
    {
        if (graph)
            mixOutputs.resize(graph->spec().mixes.size());
    }

    SessionGraph::Impl &impl() { return graph->implementation(); }

    bool render(std::uint64_t frames, std::uint32_t flags = 0, graph::AnalysisTap *tap = nullptr)
    {
        std::vector<SourceInput> inputs;
        blocks.assign(sources.size(), std::vector<float>(2 * frames));
        std::size_t b = 0;
        for (auto &[id, generator] : sources) {
            std::vector<float> &block = blocks[b++];
            for (std::uint64_t j = 0; j < frames; ++j)
                generator(position + j, block[2 * j], block[2 * j + 1]);
            inputs.push_back({id, block.data(), std::uint8_t(live[id] ? 1 : 0)});
        }
        const bool ok = graph->render(inputs.data(), inputs.size(), frames, flags, tap);
        for (std::size_t k = 0; k < mixOutputs.size(); ++k) {
            const std::vector<float> &out = impl().mixes[k].output;
            mixOutputs[k].insert(mixOutputs[k].end(), out.begin(), out.begin() + std::ptrdiff_t(2 * frames));
        }
        position += frames;
        return ok;
    }

    // Renders `total` frames in blocks of `block` frames.
    bool renderFrames(std::uint64_t total, std::uint64_t block, std::uint32_t flags = 0)
    {
        bool ok = true;
        while (total > 0) {
            const std::uint64_t n = std::min(total, block);
            ok = render(n, flags) && ok;
            total -= n;
        }
        return ok;
    }
};

inline Renderer::Generator constant(float value)
{
    return [value](std::uint64_t, float &left, float &right) { left = right = value; };
}

inline Renderer::Generator sine(double hz, float amplitude, double rate = 48000.0)
{
    return [=](std::uint64_t n, float &left, float &right) {
        left = right = amplitude * float(std::sin(2.0 * M_PI * hz * double(n) / rate));
    };
}

// An impulse of the given height at one frame.
inline Renderer::Generator impulse(std::uint64_t at, float height)
{
    return [=](std::uint64_t n, float &left, float &right) { left = right = n == at ? height : 0.0f; };
}

// The largest step between neighbouring left samples of interleaved stereo, over [from, to).
inline float largestStep(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    float largest = 0.0f;
    for (std::size_t i = std::max<std::size_t>(from, 2); i < to && i < samples.size(); i += 2)
        largest = std::max(largest, std::fabs(samples[i] - samples[i - 2]));
    return largest;
}

// Builds the successor of the renderer's graph from `description`, hands the running graph's
// state over to it and installs it; false when the successor cannot be built.
inline bool handOverTo(Renderer &r, const GraphSpec &description, const GraphHandoverHint &hint = {},
                     std::uint64_t previousToken = 0)
{
    std::unique_ptr<SessionGraph> next = SessionGraph::create(description, std::uint32_t(r.impl().sampleRate), r.impl().blockCapacity);
    if (!next)
        return false;
    next->takeOver(*r.graph, hint, previousToken);
    r.graph = std::move(next);
    return true;
}

// A mix without output protection, so that its block is the plain sum of its sends.
inline GraphMix plainMix(std::uint64_t id, std::vector<EffectNodeSpec> effects = {})
{
    GraphMix result = graphMix(id, std::move(effects));
    result.limiterEnabled = false;
    return result;
}

// Source 1 into channel 11 with the given chain, sent to plain mix 21.
inline GraphSpec oneChannel(std::vector<EffectNodeSpec> chain)
{
    GraphSpec description;
    description.sources = {{1, false}};
    description.channels = {graphChannel(11, {1}, std::move(chain))};
    description.mixes = {plainMix(21)};
    description.sends = {graphSend(31, 11, 21)};
    return description;
}

} // namespace zolv::graphtest
