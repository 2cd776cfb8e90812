#pragma once

#include "core/session/graph/graph_spec.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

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

// A mix with the built-in sample-peak limiter (no true peak, no library limiter).
inline GraphMix graphMix(std::uint64_t id, std::vector<EffectNodeSpec> effects = {})
{
    GraphMix result;
    result.id = id;
    result.effects = std::move(effects);
    return result;
}

} // namespace zolv::graphtest
