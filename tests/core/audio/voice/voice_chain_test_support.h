#pragma once

#include "core/audio/voice/voice_chain.h"

#include "voice_test_support.h"

#include <algorithm>
#include <vector>

namespace zolv::testing {

// Interleaved stereo inputs of a voice chain; an empty vector is a null input.
struct ChainSignals {
    std::vector<float> mic, music, system, effects;
    std::size_t frames() const
    {
        return std::max({mic.size(), music.size(), system.size(), effects.size()}) / 2;
    }
};

struct ChainOutputs {
    std::vector<float> bus0, bus1, bus2, dry, bus3;
};

// A tone per channel on each source, distinct frequencies so that the sources can be told apart.
inline ChainSignals toneSignals(std::size_t frames, float micLevel = 0.5f)
{
    ChainSignals s;
    const auto fill = [frames](std::vector<float>& v, double hz, float level) {
        v.resize(2 * frames);
        for (std::size_t n = 0; n < frames; ++n) {
            v[2 * n] = sineSample(hz, static_cast<long long>(n), level);
            v[2 * n + 1] = sineSample(hz * 1.01, static_cast<long long>(n), level * 0.9);
        }
    };
    fill(s.mic, 220.0, micLevel);
    fill(s.music, 523.0, 0.3f);
    fill(s.system, 1319.0, 0.25f);
    fill(s.effects, 3100.0, 0.2f);
    return s;
}

// Processes frames [first, first + count) of the input in blocks of `block` frames.
inline ChainOutputs runChain(audio::VoiceChain& chain, const ChainSignals& input, std::size_t block,
                             bool withBus3 = true, std::size_t first = 0, std::size_t count = 0)
{
    if (count == 0)
        count = input.frames() - first;
    ChainOutputs out;
    for (auto* v : {&out.bus0, &out.bus1, &out.bus2, &out.dry, &out.bus3})
        v->assign(2 * count, -7.0f); // never a value the chain writes: unwritten frames show
    const auto at = [](const std::vector<float>& v, std::size_t frame) {
        return v.empty() ? nullptr : v.data() + 2 * frame;
    };
    for (std::size_t start = 0; start < count; start += block) {
        const std::size_t frames = std::min(block, count - start);
        audio::VoiceChainInputs inputs;
        inputs.mic = at(input.mic, first + start);
        inputs.music = at(input.music, first + start);
        inputs.system = at(input.system, first + start);
        inputs.sharedEffects = at(input.effects, first + start);
        chain.process(inputs, out.bus0.data() + 2 * start, out.bus1.data() + 2 * start, out.bus2.data() + 2 * start,
                      out.dry.data() + 2 * start, frames, withBus3 ? out.bus3.data() + 2 * start : nullptr);
    }
    return out;
}

// Settings with the microphone open and the emergency latch released.
inline session::MixSettings openSettings()
{
    session::MixSettings settings;
    settings.micMuted = false;
    settings.emergency = false;
    return settings;
}

// Every voice block of the settings changed alike.
template <typename Change>
void forEachVoice(session::MixSettings& settings, Change change)
{
    for (session::MixTargetSettings* target : {&settings.monitor, &settings.live, &settings.bus2Target, &settings.bus3Target})
        change(target->voice);
}

inline std::unique_ptr<audio::VoiceChain> makeChain(const session::MixSettings& settings, int rate = kRate)
{
    auto chain = std::make_unique<audio::VoiceChain>(rate);
    chain->applySettings(settings);
    chain->reset();
    return chain;
}

} // namespace zolv::testing
