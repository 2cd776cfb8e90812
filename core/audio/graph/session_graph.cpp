/*
 * Builds a session graph from a description and answers queries on it. create works on its own
 * copy of the description: monitor channels are split first, the result is validated, and only
 * then is the implementation constructed. Failures come back as a null pointer with a code in the
 * optional error argument.
 */
#include "core/session/graph/session_graph.h"

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/description/monitor_split.h"
#include "core/audio/graph/stages/stage_statistics.h"

#include <exception>
#include <new>
#include <utility>

namespace zolv::session {

namespace {

void report(Error *error, Error code)
{
    if (error)
        *error = code;
}

} // namespace

SessionGraph::SessionGraph(std::unique_ptr<Impl> implementation)
    : m_impl(std::move(implementation))
{
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
SessionGraph::~SessionGraph() = default;

const GraphSpec &SessionGraph::spec() const
{
    return m_impl->spec;
}

// Id 0 matches no stage. If several stages match, the last one wins, in the order channels, sends,
// mixes.
graph::StageStatistics SessionGraph::stageStatistics(std::uint64_t effectId) const
{
    const graph::EffectStage *found = nullptr;
    const auto search = [&](const auto &chains) {
        for (const graph::StageChain &chain : chains) {
            for (const graph::EffectStage &stage : chain.effects) {
                if (effectId != 0 && (stage.entry.idHash == effectId || stage.pairedEntryId == effectId))
                    found = &stage;
            }
        }
    };
    search(m_impl->channels);
    search(m_impl->sends);
    search(m_impl->mixes);
    return found ? graph::stageStatisticsOf(*found, effectId) : graph::StageStatistics();
}

std::unique_ptr<SessionGraph> SessionGraph::create(const GraphSpec &description, std::uint32_t sampleRate,
                                                   std::uint64_t blockCapacity, Error *error)
{
    report(error, Error::ok);
    try {
        GraphSpec copy = description;
        Error code = Error::ok;
        // Validation must follow the split, so that it judges the description the graph is built
        // from.
        if (!graph::splitMonitorChannels(copy, &code) || !validate(copy, sampleRate, blockCapacity, &code)) {
            report(error, code);
            return nullptr;
        }
        auto implementation = std::make_unique<Impl>(std::move(copy), static_cast<std::int32_t>(sampleRate),
                                                     blockCapacity);
        return std::unique_ptr<SessionGraph>(new SessionGraph(std::move(implementation)));
    } catch (Error code) {
        report(error, code);
    } catch (const std::exception &) {
        // Memory exhaustion, or any other failure of a kernel while it is prepared.
        report(error, Error::preparationResources);
    }
    return nullptr;
}

} // namespace zolv::session
