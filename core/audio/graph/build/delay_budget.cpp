/*
 * Checks a delay line against the limit for one line and the budget for all, before charging it,
 * so a refused line leaves the total unchanged.
 */
#include "core/audio/graph/build/delay_budget.h"

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/graph_constants.h"

namespace zolv::session::graph {

void chargeDelayLine(SessionGraph::Impl &graph, std::uint64_t frames)
{
    if (frames > kMaximumDelayLineFrames)
        throw Error::preparationResources;
    const std::uint64_t bytes = frames * kDelayBytesPerFrame;
    // Comparing with what is left, rather than adding first, keeps the sum from wrapping. It
    // relies on delayMemoryBytes not exceeding the budget, which this check preserves.
    if (bytes > kDelayMemoryBudgetBytes - graph.delayMemoryBytes)
        throw Error::preparationResources;
    graph.delayMemoryBytes += bytes;
}

} // namespace zolv::session::graph
