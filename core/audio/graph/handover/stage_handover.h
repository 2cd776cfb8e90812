#pragma once

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/control/stage_lookup.h"

#include <cstdint>
#include <vector>

// Moving the running state of one channel, send or mix stage to its successor in a new graph,
// and the chain comparisons the graph handover relies on. Engine thread, inside a handover;
// nothing here allocates or frees: kernels, buffers and instances change owner by exchange.
namespace zolv::session::graph {

// What the graph handover pins for one installation (zero: nothing pinned).
struct HandoverPins {
    std::uint64_t changedPluginEffectId = 0; // the one plug-in effect whose state alone changed
    std::uint64_t changedEffectId = 0;       // the one effect whose parameters alone changed
    std::uint64_t retimedEffectId = 0;       // the effect whose latency change retimes the sends
    bool graphUnchanged = false;
};

// The two graphs of one handover with the pins.
struct HandoverContext {
    SessionGraph::Impl &next;
    SessionGraph::Impl &previous;
    HandoverPins pins;
};

// The stage's latency in frames with every stage active.
std::int32_t effectStageLatency(const EffectStage &stage);

// Moves running state from the old stage (and meter record) to the new one; the new stage keeps
// its own settings and applies them to the objects it adopts. newEntries: the new chain's
// description entries (for the settings of merged stages). sendsSettled: every send through the
// stage ran at rest at its new target delay in the old graph (a voice changer may then crossfade
// from the old changer's output).
void handOverStageState(HandoverContext &context, StageChain &next, StageChain &previous,
                        StageMeterRecord &nextMeter, const StageMeterRecord &previousMeter,
                        const std::vector<EffectNodeSpec> &newEntries, bool sendsSettled);

// After a whole handover: moves the stages that the chain's predecessor marked as leaving into the
// chain's departing stages (within their reserved room), where they fade out.
void moveDepartingStages(StageChain &next);

// Whether two chains run the same stages: lengths, identities, latencies, sidechains and shared
// instances. lenient: parameter changes of kernel stages are accepted; ignoreStageLatency: the
// chains' input latencies may differ.
bool chainsMatch(const HandoverContext &context, const StageChain &next, const StageChain &previous, bool lenient,
                 bool ignoreStageLatency);

// Whether a send's delay change only mirrors the retimed effect's latency change elsewhere.
bool delayChangeExplainedByRetime(const HandoverContext &context, std::size_t nextSend, std::size_t previousSend);

// Equal length and equal bytes.
bool sameByteSequence(const std::uint8_t *a, std::size_t aSize, const std::uint8_t *b, std::size_t bSize);

// Every parameter block, the bypass flag and the module events (values) of two entries are equal.
bool sameParameterBlocks(const EffectNodeSpec &a, const EffectNodeSpec &b);

} // namespace zolv::session::graph
