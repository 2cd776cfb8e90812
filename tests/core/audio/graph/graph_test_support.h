#pragma once

#include "core/session/graph/graph_spec.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include <QMetaType>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

// A change to a graph description, a column of the data-driven tests. Declared once here: tests
// compiled together in one unit cannot each declare the same metatype.
Q_DECLARE_METATYPE(std::function<void(zolv::session::GraphSpec &)>)

// Small builders of graph descriptions for the graph tests.
namespace zolv::graphtest {

using namespace zolv::session;

inline EffectNodeSpec effect(std::uint64_t id, EffectKind kind, bool bypassed = false)
{
    EffectNodeSpec spec;
    spec.idHash = id;
    spec.kind = kind;
    spec.bypassed = bypassed;
    return spec;
}

inline GraphChannel graphChannel(std::uint64_t id, std::initializer_list<std::uint64_t> sources,
                            std::vector<EffectNodeSpec> effects = {})
{
    GraphChannel result;
    result.id = id;
    result.sourceIds = sources;
    result.effects = std::move(effects);
    return result;
}

inline GraphSend graphSend(std::uint64_t id, std::uint64_t channelId, std::uint64_t mixId,
                      std::vector<EffectNodeSpec> effects = {})
{
    GraphSend result;
    result.id = id;
    result.channelId = channelId;
    result.mixId = mixId;
    result.effects = std::move(effects);
    return result;
}

// An equaliser run with linear phase, with bells of (Hz, dB) on its first bands; without bells its
// kernel is the 2049-tap unit impulse, which delays by kFlatLinearPhaseFrames.
inline EffectNodeSpec linearPhaseEqualiser(std::uint64_t id, bool bypassed = false,
                                           std::initializer_list<std::pair<float, float>> bells = {})
{
    EffectNodeSpec spec = effect(id, EffectKind::Equalizer, bypassed);
    spec.linearPhase = true;
    spec.voiceChain.eqBandEnabled.fill(false);
    std::size_t band = 0;
    for (const auto &[hz, gainDb] : bells) {
        spec.voiceChain.eqBandEnabled[band] = true;
        spec.voiceChain.eqType[band] = 0;
        spec.voiceChain.eqHz[band] = hz;
        spec.voiceChain.eqDb[band] = gainDb;
        ++band;
    }
    return spec;
}

inline constexpr std::int64_t kFlatLinearPhaseFrames = 1280; // (2049 - 1) / 2 + 256

// A mix with the built-in sample-peak limiter (no true peak, no library limiter).
inline GraphMix graphMix(std::uint64_t id, std::vector<EffectNodeSpec> effects = {})
{
    GraphMix result;
    result.id = id;
    result.effects = std::move(effects);
    return result;
}

// A plug-in worker whose running answers a test sets; it counts history invalidations.
class FakePlugin : public PreparedPluginWorker {
public:
    std::uint32_t rate = 48000;
    std::uint32_t latency = 0;
    bool sidechain = false;
    std::uint64_t tail = 0;
    std::uint64_t generation = 5;
    std::int32_t statusCode = 1;
    bool failedFlag = true;
    int invalidations = 0;

    std::uint32_t sampleRate() const override { return rate; }
    std::uint64_t quantum() const override { return 1024; }
    bool hasSidechain() const override { return sidechain; }
    std::uint32_t latencyFrames() const override { return latency; }
    std::uint64_t streamGeneration() const override { return generation; }
    std::int32_t status() const override { return statusCode; }
    bool workerFailed() const override { return failedFlag; }
    std::uint64_t tailFrames() const override { return tail; }
    void invalidateHistory() override { ++invalidations; }
};

} // namespace zolv::graphtest
