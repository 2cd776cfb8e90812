/*
 * Builds the second chain of a whole-chain comparison off the main thread and turns its measured
 * level offsets into one loudness figure. Each build step returns early on failure, leaving ready
 * at 0, and the outer task then does the cleanup and publishes the outcome.
 */
#include "apps/engine/tuning/control/tuning_graph_job.h"

#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/audio/loudness/loudness_comparison.h"
#include "core/session/graph/session_graph.h"

#include <exception>

namespace zolv::engine {

namespace {

void build(TuningGraphJob &job)
{
    if (!recheckTuningSnapshots(job) || !bindComparisonPlugins(job))
        return;
    session::ModuleRecordTable modules;
    if (!session::buildNativeEffectModules(job.buildDocument, job.description, {}, modules, job.error,
                                           zolv::modules::ModuleFormat{48000, 2, 1024}))
        return;
    // Binding and module building take time, so a live plug-in may have left its snapshot
    // meanwhile.
    if (!recheckTuningSnapshots(job))
        return;
    job.graph = session::SessionGraph::create(job.description, 48000, 256);
    job.ready = job.graph && !job.cancelled() ? 1 : 0;
}

} // namespace

void buildComparisonChain(TuningGraphJob &job)
{
    try {
        build(job);
    } catch (const std::exception &) {
        job.ready = 0;
    }
    // Covers early returns, exceptions and a cancellation that came after the graph was made.
    if (job.ready == 0) {
        job.graph.reset();
        if (job.error.isEmpty() && !job.cancelled())
            job.error = QStringLiteral("独立比较链准备失败，正式链保持不变");
    }
    // The description's module references go with the task, on this thread.
    job.description = {};
    job.buildDocument = {};
    job.finish();
}

double tuningChainDifferenceLu(qint32 comparisonState, const std::array<double, 2> &levelOffsetsDb)
{
    using audio::LoudnessComparison;
    const bool measured = comparisonState >= LoudnessComparison::Ramping && comparisonState <= LoudnessComparison::Matched;
    // With A at -14 and B at -17, the offsets are -3 and 0, giving 3: the original is 3 LU louder.
    return measured ? levelOffsetsDb[1] - levelOffsetsDb[0] : std::numeric_limits<double>::quiet_NaN();
}

} // namespace zolv::engine
