#pragma once

#include "core/audio/graph/build/graph_implementation.h"

#include <cstdint>

// Walks of a graph's effect stages and description entries for the live controls and queries:
// channel chains, then send chains, then mix chains, each in order. Allocate nothing.
namespace zolv::session::graph {

// Calls visit(stage) for every effect stage; stops early when visit returns false, and then
// returns false.
template <typename Graph, typename Visit>
bool forEachEffectStage(Graph &graph, Visit visit)
{
    for (auto &channel : graph.channels) {
        for (auto &stage : channel.effects) {
            if (!visit(stage))
                return false;
        }
    }
    for (auto &send : graph.sends) {
        for (auto &stage : send.effects) {
            if (!visit(stage))
                return false;
        }
    }
    for (auto &mix : graph.mixes) {
        for (auto &stage : mix.effects) {
            if (!visit(stage))
                return false;
        }
    }
    return true;
}

// The same over the description copy's effect entries.
template <typename Visit>
void forEachEffectEntry(GraphSpec &spec, Visit visit)
{
    for (GraphChannel &channel : spec.channels) {
        for (EffectNodeSpec &entry : channel.effects)
            visit(entry);
    }
    for (GraphSend &send : spec.sends) {
        for (EffectNodeSpec &entry : send.effects)
            visit(entry);
    }
    for (GraphMix &mix : spec.mixes) {
        for (EffectNodeSpec &entry : mix.effects)
            visit(entry);
    }
}

// The index of the first element with this identifier in description order, or the count.
template <typename Elements>
std::size_t findIndexById(const Elements &elements, std::uint64_t id)
{
    std::size_t index = 0;
    while (index < elements.size() && elements[index].id != id)
        ++index;
    return index;
}

inline std::size_t findMixIndex(const SessionGraph::Impl &graph, std::uint64_t mixId)
{
    return findIndexById(graph.spec.mixes, mixId);
}

inline std::size_t findChannelIndex(const SessionGraph::Impl &graph, std::uint64_t channelId)
{
    return findIndexById(graph.spec.channels, channelId);
}

inline std::size_t findSendIndex(const SessionGraph::Impl &graph, std::uint64_t sendId)
{
    return findIndexById(graph.spec.sends, sendId);
}

} // namespace zolv::session::graph

namespace zolv::session::graph {

// The analysis probe's block fields and envelope rings cleared.
inline void clearAnalysisProbe(AnalysisProbe &probe)
{
    probe.clearBlock();
    probe.inputRing.clear();
    probe.outputRing.clear();
}

} // namespace zolv::session::graph
