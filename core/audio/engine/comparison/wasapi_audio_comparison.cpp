/*
 * Builds comparison jobs on the control side, posts start, path and end commands to the engine,
 * and reads back its reports. A start checks the binding and both graphs, then fills a job that
 * the table `comparisonJobs` owns while the engine works through a raw pointer. The engine checks
 * the job again when it applies the command and stores the sequence number of a refused one, which
 * is compared here after a start or path submission. A path can be chosen only once the running
 * job's loudness is matched.
 */
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/comparison/comparison_job.h"
#include "core/audio/engine/engine_data.h"
#include "core/session/graph/graph_spec.h"

#include <algorithm>
#include <new>
#include <vector>

namespace zolv::engine {

namespace {

const QString kUnconfirmed = QStringLiteral("正式效果或监听绑定未确认，请重新比较");
const QString kBindingChanged = QStringLiteral("监听绑定已改变，请重新比较");
const QString kInstanceChanged = QStringLiteral("监听绑定或比较实例已改变，请重新比较");
const QString kSharedInstance = QStringLiteral("比较不能共享插件或原生效果实例");
const QString kNoLoudnessMatch = QStringLiteral("无法准备整链响度匹配或延迟超出安全范围");
const QString kStateChanged = QStringLiteral("监听、设备或试听状态已改变，保持当前正式效果");
const QString kNotMatched = QStringLiteral("整链比较尚未完成响度匹配或已失效");
const QString kInvalidMode = QStringLiteral("无效的整链比较模式");

bool fail(QString &error, const QString &message)
{
    error = message;
    return false;
}

bool hasMix(const session::GraphSpec &spec, std::uint64_t key)
{
    return std::any_of(spec.mixes.begin(), spec.mixes.end(), [key](const session::GraphMix &mix) { return mix.id == key; });
}

template <typename Visit>
void forEachEffect(const session::GraphSpec &spec, Visit visit)
{
    for (const auto &channel : spec.channels)
        for (const auto &effect : channel.effects)
            visit(effect);
    for (const auto &send : spec.sends)
        for (const auto &effect : send.effects)
            visit(effect);
    for (const auto &mix : spec.mixes)
        for (const auto &effect : mix.effects)
            visit(effect);
}

// Adds a plug-in entry for every isolated plug-in of the description; false when an instance (a
// plug-in or a native module) was already seen: the compared chains must not share one.
bool collectInstances(const session::GraphSpec &spec, std::vector<const void *> &seen, ComparisonJob &job)
{
    bool distinct = true;
    forEachEffect(spec, [&](const session::EffectNodeSpec &effect) {
        const void *instance = effect.pluginReference ? static_cast<const void *>(effect.pluginReference.get())
                                                      : static_cast<const void *>(effect.moduleReference.get());
        // After the first duplicate the remaining effects are still visited but skipped; an effect
        // with neither a plug-in nor a module has nothing to share.
        if (!distinct || !instance)
            return;
        if (std::find(seen.begin(), seen.end(), instance) != seen.end()) {
            distinct = false;
            return;
        }
        seen.push_back(instance);
        if (!effect.pluginReference)
            return;
        ComparisonPluginEntry entry;
        entry.plugin = effect.pluginReference;
        // These first statistics are the baseline: the engine's per-block check ends the job when
        // the generation or identity differs, and counts missed and late blocks from here.
        entry.plugin->statistics(entry.statistics);
        entry.expectedStreamGeneration = entry.statistics.streamGeneration;
        entry.expectedTransportIdentity = entry.statistics.transportIdentity;
        job.plugins.push_back(std::move(entry));
    });
    return distinct;
}

// The lane of the binding the comparison's monitor is, when the plan has exactly one main monitor
// and the described binding is among its lanes; else the lane count.
std::size_t monitorLaneIndex(const OutputPlan &plan, const MonitorBindingRef &binding)
{
    // The index found among the bindings is used as a lane index, so both lists must run in the
    // same order. With 3 lanes, a match at 1 and one main monitor give 1; a second main monitor
    // gives 3, which callers read as not found.
    std::size_t mainMonitors = 0;
    std::size_t index = plan.bindings.size();
    for (std::size_t i = 0; i < plan.bindings.size(); ++i) {
        const OutputBinding &candidate = plan.bindings[i];
        mainMonitors += candidate.mainMonitor != 0 ? 1 : 0;
        if (candidate.endpointId == binding.endpointId && candidate.mixKey == binding.mixKey
            && candidate.left == binding.left && candidate.right == binding.right)
            index = i;
    }
    return mainMonitors == 1 && index < plan.lanes.size() ? index : plan.lanes.size();
}

} // namespace

bool WasapiAudio::startComparison(std::shared_ptr<session::SessionGraph> &candidateHolder,
                                  const MonitorBindingRef &binding, std::uint64_t comparisonKey,
                                  std::uint64_t graphKey, std::uint32_t officialSlot, QString &error)
{
    Data &data = *m_data;
    // The caller's holder is emptied here, so the candidate is given up even when a check below
    // fails.
    std::shared_ptr<session::SessionGraph> candidate = std::move(candidateHolder);
    const auto running = data.graphs.find(graphKey);
    // `graphKey` must name a graph in the table and also be the installed one, because the job is
    // bound to that key and the engine refuses it under another.
    if (comparisonKey == 0 || !candidate || !data.running.load() || !binding.present || binding.endpointId.isEmpty()
        || binding.mixKey == 0 || graphKey == 0 || running == data.graphs.end() || !running->second
        || officialSlot >= 2 || data.installedGraphKey.load() != graphKey)
        return fail(error, kUnconfirmed);
    const auto planEntry = data.outputPlans.find(data.postedOutputPlanKey);
    if (planEntry == data.outputPlans.end() || !planEntry->second)
        return fail(error, kBindingChanged);
    const OutputPlan &plan = *planEntry->second;
    session::SessionGraph &runningGraph = *running->second;
    const session::GraphSpec &candidateSpec = data.graphBlock->spec(*candidate);
    const session::GraphSpec &runningSpec = data.graphBlock->spec(runningGraph);
    const std::size_t laneIndex = monitorLaneIndex(plan, binding);
    if (laneIndex >= plan.lanes.size() || !hasMix(candidateSpec, binding.mixKey)
        || !hasMix(runningSpec, binding.mixKey) || data.comparisonJobs.count(comparisonKey) != 0)
        return fail(error, kInstanceChanged);

    auto job = std::make_shared<ComparisonJob>();
    job->id = comparisonKey;
    job->mixKey = binding.mixKey;
    job->laneIndex = laneIndex;
    job->outputPath = plan.lanes[laneIndex].path;
    // The posted plan keys are recorded, and the engine compares them with its current ones; a
    // plan change after this point gets the job refused or ended.
    job->outputPlanKey = data.postedOutputPlanKey;
    job->inputPlanKey = data.postedInputPlanKey;
    job->bindingKey = graphKey;
    job->liveSide = std::int32_t(officialSlot);
    // Kept as an exact value: the per-block check compares it for equality, so a later volume
    // change ends the job instead of being followed.
    job->monitorVolume = data.previewGain.load();
    job->candidateGraph = candidate;

    // `seen` spans both calls, so an instance used in both graphs is caught as well as one used
    // twice in the same graph. The job ends up watching the plug-ins of both chains.
    std::vector<const void *> seen;
    if (!collectInstances(candidateSpec, seen, *job) || !collectInstances(runningSpec, seen, *job))
        return fail(error, kSharedInstance);

    // Slot 0 is path A; the official slot plays the running graph.
    std::array<std::int32_t, 2> delays{};
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
        auto stage = std::make_unique<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        session::SessionGraph &graph = slot == officialSlot ? runningGraph : *candidate;
        const std::int32_t latency = data.graphBlock->mixLatencyFrames(graph, binding.mixKey);
        // The delay is the graph's latency plus that of the path's own limiter stage: 200 and 50
        // frames give 250. A negative latency becomes -1, so that adding the stage cannot turn it
        // into a valid delay. The job keeps the graph latency alone, since the engine adds the
        // stage's latency when it plays.
        delays[slot] = latency < 0 ? -1 : latency + stage->reportedLatency;
        (slot == 0 ? job->pathALatency : job->pathBLatency) = latency;
        (slot == 0 ? job->stageA : job->stageB) = std::move(stage);
    }
    if (delays[0] >= 0 && delays[1] >= 0)
        job->comparison = audio::LoudnessComparison::create(int(kEngineSampleRate), kMaxBlockFrames,
                                                            std::uint32_t(delays[0]), std::uint32_t(delays[1]));
    // Null either because a delay was negative or because `create` returned nothing; both end in
    // the same error.
    if (!job->comparison)
        return fail(error, kNoLoudnessMatch);

    ControlCommand command;
    command.kind = CommandStartComparison;
    command.comparisonJob = job.get();
    command.comparisonId = comparisonKey;
    // The table takes ownership before the command is posted, so the raw pointer in the command
    // has an owner by the time the engine can see it.
    data.comparisonJobs[comparisonKey] = std::move(job);
    bool queued = false;
    if (!submitControlCommand(command, error, &queued)) {
        // A command that failed without being queued never reaches the engine, so the job can be
        // freed here. One that was queued may still be applied, and erasing its job would leave
        // the engine with a dangling pointer.
        if (!queued)
            data.comparisonJobs.erase(comparisonKey);
        return false;
    }
    // A refused start completes as a command, so only the stored sequence tells it apart. The
    // table entry stays, because the engine has already put the job's id on the retirement ring.
    if (data.comparisonRefusedSequence.load() == command.sequence)
        return fail(error, kStateChanged);
    return true;
}

bool WasapiAudio::setWholeChainComparison(std::uint64_t comparisonKey, std::int32_t mode, QString &error)
{
    // Asking for no path means ending the comparison; the end command carries no key and applies
    // to whichever job is running.
    if (mode == ComparisonPathNone)
        return endWholeChainComparison(error);
    if (mode != ComparisonPathA && mode != ComparisonPathB)
        return fail(error, kInvalidMode);
    ControlCommand command;
    command.kind = CommandWholeChainComparison;
    command.comparisonId = comparisonKey;
    command.comparisonMode = mode;
    if (!submitControlCommand(command, error))
        return false;
    // The engine refuses when the key is not the running job's, its loudness is not matched, its
    // lane no longer holds or its end was already requested.
    if (m_data->comparisonRefusedSequence.load() == command.sequence)
        return fail(error, kNotMatched);
    return true;
}

bool WasapiAudio::endWholeChainComparison(QString &error)
{
    // Without a running engine there is no one to apply the command, and this counts as success.
    if (!m_data->running.load())
        return true;
    ControlCommand command;
    // No lane restart: the monitor fades back to its normal mix, and a restart would break that.
    command.kind = CommandEndComparison;
    return submitControlCommand(command, error);
}

ComparisonReport WasapiAudio::takeComparisonReports()
{
    Data &data = *m_data;
    // Each pop overwrites the same report, so only the newest one survives a call.
    while (data.comparisonReports.pop(data.latestComparisonReport)) {
    }
    ComparisonReport &latest = data.latestComparisonReport;
    // The engine stores the ended job's id before it pushes the closing report, so the newest
    // report read here may still be a matched snapshot of that job. If job 7 reported path 1 as
    // valid and then ended, the result has path 0 and valid 0. Id 0 is the empty report, and a
    // start with key 0 is rejected.
    if (latest.jobId != 0 && latest.jobId == data.lastEndedComparisonId.load()) {
        latest.valid = 0;
        latest.path = 0;
        latest.interrupted = data.lastEndedComparisonInterrupted.load();
    }
    return latest;
}

} // namespace zolv::engine
