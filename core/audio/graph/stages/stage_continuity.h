#pragma once

#include "core/audio/graph/stages/stage_records.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/voice_changer_settings.h"

#include <cstddef>
#include <cstdint>

namespace zolv::session {
class PreparedPluginWorker;
}

// Tests that compare two effect chains or stages when a new graph replaces a running one: may
// the new graph take over the running state of a stage, and is a change only a bypass toggle that
// can be applied in place. They change nothing but a bypass context, never fail (any case they do
// not cover gives false) and allocate nothing; they run on the thread that owns the graphs (the
// engine thread during a handover).
namespace zolv::session::graph {

// A hosted plug-in whose worker answers and runs.
bool pluginHealthy(const PreparedPluginWorker &plugin);

// Field by field; a NaN never matches.
bool sameVoiceChangerSettings(const VoiceChangerSettings &a, const VoiceChangerSettings &b);

// What bypassOnlyChange is asked and what it found.
struct BypassChangeContext {
    bool strict = false;
    std::uint64_t namedEffectId = 0;  // the one effect whose bypass may change
    std::uint32_t bypassChanges = 0;  // positions whose bypass differs
    bool namedEffectChanged = false;  // once set, stays set
};

// Whether a new chain differs from the running one only in bypass flags that may change in place.
bool bypassOnlyChange(BypassChangeContext &context, const StageChain &newChain, const StageChain &runningChain);

// Stage-by-stage correspondence of two chains (settings are not compared): same length and
// upstream latency, and at every position the same identifiers, kind, active flag, latency,
// sidechain and shared instances.
bool compareStageChains(const StageChain &a, const StageChain &b);

// The first countA (countB) stages of two chains have the same structure and healthy plug-ins.
bool sameChainStructure(const SessionGraph::Impl &graph, const StageChain &a, const StageChain &b,
                        std::size_t countA, std::size_t countB);

// compareStageChains and EffectStage::sameState at every position.
bool sameChainState(const SessionGraph::Impl &graph, const StageChain &a, const StageChain &b);

// Two chains, up to the given last positions, differ only in the bypass of the graph's denoise
// toggle effect, exactly once.
bool denoiseToggleOnly(const SessionGraph::Impl &graph, const StageChain &a, const StageChain &b,
                       std::size_t lastA, std::size_t lastB);

// Whether one of the graph's channel, send or mix stages may take over the running state of its
// predecessor in the previous graph. False for any other pointer.
bool stageContinuesFromPrevious(const SessionGraph::Impl &graph, const StageChain *stage);

// No keyed stage, no module whose timing moved, and every plug-in healthy, warmed up and on the
// stream generation it was built for.
bool chainPluginsReady(const StageChain &chain);

} // namespace zolv::session::graph
