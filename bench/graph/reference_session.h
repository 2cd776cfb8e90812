#pragma once

// The reference session of the graph benchmarks: a microphone channel with the voice chain (no
// denoise), two application sources and the system source; five mixes, every channel sent to every
// mix, each mix protected by the library limiter and loudness-metered; four modules over the
// DSP-module library (two compressors, an equaliser and a limiter) on the application and system
// channels. Shared by the graph's own benchmark and the engine's.
#include "core/audio/modules/lsp_module.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/modules/native_module_instance.h"

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace zolv::bench::reference {

using namespace zolv::session;

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint64_t kBlock = 1024;
inline constexpr std::uint64_t kFirstSource = 1;
inline constexpr int kSources = 4;
inline constexpr int kMixes = 5;
inline const char *const kModuleTypes[] = {"oss.compressor", "oss.equalizer", "oss.compressor", "oss.limiter"};

inline std::shared_ptr<NativeModuleInstance> lspModule(const char *type)
{
    auto module = std::make_unique<zolv::opensource::LspModule>(type, std::vector<zolv::opensource::LspParameterValue>{},
                                                                 QByteArray());
    std::shared_ptr<NativeModuleInstance> instance;
    QByteArray error;
    if (!makeNativeModuleInstance(instance, std::move(module), {kRate, 2, kBlock}, error))
        return nullptr;
    return instance;
}

// The benchmarks' argument: 1 runs the mix limiters with true-peak (full-band) oversampling, the
// library's costliest mode, 0 without it.
inline GraphSpec referenceSession(bool truePeak)
{
    GraphSpec spec;
    std::uint64_t id = 1000;
    for (int s = 0; s < kSources; ++s) {
        spec.sources.push_back({kFirstSource + std::uint64_t(s), s == 0});
        GraphChannel channel;
        channel.id = 100 + std::uint64_t(s);
        channel.sourceIds = {kFirstSource + std::uint64_t(s)};
        spec.channels.push_back(channel);
    }
    EffectNodeSpec voice;
    voice.idHash = id++;
    voice.kind = EffectKind::Voice;
    voice.voiceChain.denoise = false;
    spec.channels[0].effects.push_back(voice);
    for (int m = 0; m < 4; ++m) {
        EffectNodeSpec module;
        module.idHash = id++;
        module.kind = EffectKind::Module;
        module.moduleReference = lspModule(kModuleTypes[m]);
        spec.channels[std::size_t(1 + m % 3)].effects.push_back(module);
    }
    for (int k = 0; k < kMixes; ++k) {
        GraphMix mix;
        mix.id = 200 + std::uint64_t(k);
        mix.lspDynamics = true;
        mix.limiterTruePeak = truePeak;
        spec.mixes.push_back(mix);
        for (const GraphChannel &channel : spec.channels) {
            GraphSend send;
            send.id = id++;
            send.channelId = channel.id;
            send.mixId = mix.id;
            send.gain = 0.5f;
            spec.sends.push_back(send);
        }
    }
    return spec;
}

// Speech-like material for the microphone, tones for the applications and the system.
inline std::vector<std::vector<float>> sourceBlocks()
{
    std::vector<std::vector<float>> blocks(kSources, std::vector<float>(2 * kBlock));
    for (int s = 0; s < kSources; ++s) {
        for (std::uint64_t n = 0; n < kBlock; ++n) {
            const double t = double(n) / kRate;
            const double x = s == 0 ? 0.3 * std::sin(2 * std::numbers::pi * 180 * t) + 0.05 * std::sin(2 * std::numbers::pi * 6300 * t)
                                    : 0.2 * std::sin(2 * std::numbers::pi * (220.0 * (s + 1)) * t);
            blocks[std::size_t(s)][2 * n] = float(x);
            blocks[std::size_t(s)][2 * n + 1] = float(-0.8 * x);
        }
    }
    return blocks;
}

} // namespace zolv::bench::reference
