#pragma once

#include "core/audio/engine/commands/control_command.h"
#include "core/session/graph/effect_carry_over.h"
#include "core/session/modules/parameter_event.h"

#include <cstdint>
#include <memory>

namespace zolv::session {
class SessionGraph;
struct GraphSpec;
}

namespace zolv::engine {

// What the engine asks of a session graph when it applies commands: taking over the running
// graph's state at installation, runtime resets, activity, per-mix queries and the in-place
// updates, plus the one query the installing control thread needs. A table of plain functions, so
// that the command code does not link the graph library: the engine record points at the table in
// force, the program installs the graph library's, tests install a fake graph's.
//
// Thread use: largestLatencyFrames, hasSource, prepareDescription, createGraph and
// startLatencyFrames on the control or preparing thread (the queries on a graph that is built and
// no longer changes shape); everything else on the engine thread between blocks (or on the thread
// that applies commands while no engine thread runs).
struct GraphCommandOperations {
    void (*adoptRuntimeState)(session::SessionGraph &next, session::SessionGraph &installed,
                              const session::EffectCarryOver &transfer, std::uint64_t installedKey);
    void (*resetRuntimeState)(session::SessionGraph &graph);
    void (*refreshActivity)(session::SessionGraph &graph, bool micMuted);
    bool (*mixBypassable)(session::SessionGraph &graph, std::uint64_t mixKey);
    bool (*mixRetained)(session::SessionGraph &graph, std::uint64_t mixKey);
    // Counts, ids and gains must match the graph exactly; false changes nothing.
    bool (*updateLevels)(session::SessionGraph &graph, const ControlCommand &levels);
    bool (*setEffectBypass)(session::SessionGraph &graph, std::uint64_t effectId, bool enabled);
    bool (*updateEffectParameters)(session::SessionGraph &graph, std::uint64_t effectId, const void *moduleContext,
                                   const session::ParameterEvent *entries, std::uint32_t count);
    bool (*updateDenoise)(session::SessionGraph &graph, std::uint64_t effectId, float strength,
                          float residualAttenuationDb);
    bool (*setLimiterToggles)(session::SessionGraph &graph, const LimiterToggle *toggles, std::uint64_t count);
    // The largest latency of the graph's mixes and of its module and plug-in effects, in frames:
    // what the graph's monitor stage must be able to delay.
    std::uint32_t (*largestLatencyFrames)(const session::SessionGraph &graph);
    // Whether the graph has a source of this key (a built graph's sources never change).
    bool (*hasSource)(const session::SessionGraph &graph, std::uint64_t sourceKey);
    // The preparation a description gets before a graph is built from it (its channels, sends and
    // mixes then stand as the built graph holds them); false when it cannot be built.
    bool (*prepareDescription)(session::GraphSpec &description);
    // An audio start's graph, built from the description on the preparing thread; null with the
    // graph library's error code when it cannot be built.
    std::shared_ptr<session::SessionGraph> (*createGraph)(const session::GraphSpec &description,
                                                          std::uint32_t sampleRate, std::uint64_t blockCapacity,
                                                          std::uint32_t &error);
    // What an audio start's monitor stage must delay: the largest latency of the graph's mixes,
    // channels and sends (0 when it has none).
    std::uint32_t (*startLatencyFrames)(const session::SessionGraph &graph);
};

// The table in force until the program installs the graph library's: a graph keeps no state across
// installations, resets and activity changes do nothing, no mix is bypassable or retained, every
// update is refused (in-place updates are then rebuilt by the control side), latency is 0, no
// source is known and no description can be prepared.
const GraphCommandOperations &unboundGraphCommandOperations();

// The table new engine records start with: the unbound one until the program binds the graph
// library's (once, at start-up, before it makes an engine). Any thread.
const GraphCommandOperations &boundGraphCommandOperations();
void bindGraphCommandOperations(const GraphCommandOperations &operations);

} // namespace zolv::engine
