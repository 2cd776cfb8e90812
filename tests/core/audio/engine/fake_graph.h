/*
 * Lets command tests run the engine's graph operations against a plain record in place of a
 * session graph. A test fills in the keys and limits a FakeGraph should accept and passes it on as
 * a session::SessionGraph pointer; the lambdas of the operation table turn that pointer back into
 * the record. They answer from its lists or bump its counters, and the test reads the outcome
 * there. The counters are plain integers without locking, so calls and reads must not overlap
 * across threads.
 */
#pragma once

#include "core/audio/engine/commands/graph_command_operations.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace zolv::engine::testing {

// A stand-in session graph: the engine only passes graphs to its operation table, so a test's
// graph is any record the fake table understands. It counts what the engine asked of it.
struct FakeGraph {
    std::vector<std::uint64_t> channelIds; // the level tables the graph accepts
    std::vector<std::uint64_t> bypassableMixes;
    std::vector<std::uint64_t> retainedMixes;
    std::vector<std::uint64_t> sources;
    std::uint64_t effectId = 0; // the one effect that takes in-place updates
    std::size_t limiters = 0;
    int adoptions = 0;
    std::uint64_t adoptedFromKey = 0;
    int resets = 0;
    int activityRefreshes = 0;
    int updates = 0;
    // Optional and not owned: the destructor writes the id of the destroying thread here, so the
    // target must outlive the graph.
    std::thread::id *destroyedOn = nullptr;

    ~FakeGraph()
    {
        if (destroyedOn)
            *destroyedOn = std::this_thread::get_id();
    }

    // The cast only relabels the address. The result may travel through the table and back through
    // of(), but must not be dereferenced as a session graph.
    session::SessionGraph *graph() { return reinterpret_cast<session::SessionGraph *>(this); }
    static FakeGraph &of(session::SessionGraph &graph) { return reinterpret_cast<FakeGraph &>(graph); }
    static bool contains(const std::vector<std::uint64_t> &keys, std::uint64_t key)
    {
        for (std::uint64_t k : keys)
            if (k == key)
                return true;
        return false;
    }
};

inline const GraphCommandOperations &fakeGraphCommandOperations()
{
    // The lambdas fill the table by position, so their order must follow its fields. The
    // bypassable and retained entries share one signature, so swapping those two would still
    // compile.
    static const GraphCommandOperations operations{
        [](session::SessionGraph &next, session::SessionGraph &, const session::EffectCarryOver &,
           std::uint64_t installedKey) {
            ++FakeGraph::of(next).adoptions;
            FakeGraph::of(next).adoptedFromKey = installedKey;
        },
        [](session::SessionGraph &graph) { ++FakeGraph::of(graph).resets; },
        [](session::SessionGraph &graph, bool) { ++FakeGraph::of(graph).activityRefreshes; },
        [](session::SessionGraph &graph, std::uint64_t mix) {
            return FakeGraph::contains(FakeGraph::of(graph).bypassableMixes, mix);
        },
        [](session::SessionGraph &graph, std::uint64_t mix) {
            return FakeGraph::contains(FakeGraph::of(graph).retainedMixes, mix);
        },
        [](session::SessionGraph &graph, const ControlCommand &levels) {
            FakeGraph &fake = FakeGraph::of(graph);
            // Comparing the counts first keeps the loop within the levels sent. The ids must then
            // match in order: a graph with channels {1, 2} refuses levels for {2, 1}.
            if (levels.channelLevelCount != fake.channelIds.size())
                return false;
            for (std::size_t i = 0; i < fake.channelIds.size(); ++i)
                if (levels.channelLevels[i].id != fake.channelIds[i])
                    return false;
            ++fake.updates;
            return true;
        },
        [](session::SessionGraph &graph, std::uint64_t effect, bool) {
            // The increment sits behind &&, so a refused effect leaves the counter alone.
            return effect == FakeGraph::of(graph).effectId && ++FakeGraph::of(graph).updates;
        },
        [](session::SessionGraph &graph, std::uint64_t effect, const void *, const session::ParameterEvent *,
           std::uint32_t count) {
            // Both ends count as valid: 1 and 64 events pass, 0 and 65 are refused.
            return effect == FakeGraph::of(graph).effectId && count >= 1 && count <= 64
                && ++FakeGraph::of(graph).updates;
        },
        [](session::SessionGraph &graph, std::uint64_t effect, float strength, float residual) {
            // A NaN fails these comparisons, so it is refused and not counted.
            return effect == FakeGraph::of(graph).effectId && strength >= 0 && strength <= 1 && residual >= 0
                && residual <= 12 && ++FakeGraph::of(graph).updates;
        },
        [](session::SessionGraph &graph, const LimiterToggle *, std::uint64_t count) {
            // A count of 0 passes even with no limiters, and still adds an update.
            return count <= FakeGraph::of(graph).limiters && ++FakeGraph::of(graph).updates;
        },
        [](const session::SessionGraph &) { return std::uint32_t(480); },
        [](const session::SessionGraph &graph, std::uint64_t source) {
            return FakeGraph::contains(reinterpret_cast<const FakeGraph &>(graph).sources, source);
        },
        [](session::GraphSpec &) { return true; },
        [](const session::GraphSpec &, std::uint32_t, std::uint64_t, std::uint32_t &error) {
            error = 0;
            return std::shared_ptr<session::SessionGraph>();
        },
        [](const session::SessionGraph &) { return std::uint32_t(0); },
    };
    return operations;
}

// A shared owner of a fake graph as the control side's graph table holds it.
inline std::shared_ptr<session::SessionGraph> ownedFakeGraph(FakeGraph *fake)
{
    // The deleter captures the original pointer so that the record is destroyed as a FakeGraph,
    // running its destructor. The record must come from new and be handed over only once.
    return std::shared_ptr<session::SessionGraph>(fake->graph(),
                                                  [fake](session::SessionGraph *) { delete fake; });
}

} // namespace zolv::engine::testing
