// The plug-ins of a comparison chain: fresh isolated instances started from the baseline's states
// on the preparation's control thread, and released on that thread when the chain lets go.
#include "apps/engine/tuning/control/tuning_graph_job.h"

#include "core/session/common/string_hash.h"
#include "plugins/control/control_worker.h"
#include "plugins/control/plugin_run_report.h"
#include "plugins/isolation/prepared_isolated_worker.h"
#include "plugins/run_safety/plugin_run_safety.h"

#include <algorithm>
#include <limits>

namespace zolv::engine {

namespace {

constexpr std::uint32_t kComparisonSampleRate = 48000;
constexpr std::uint32_t kComparisonBlockFrames = 256;
constexpr std::uint32_t kComparisonQuantumFrames = 64;
constexpr std::uint32_t kComparisonControlTimeoutMs = 15000;

// The fresh plug-ins of one preparation with their run guards, element i of both together.
struct ComparisonPluginResources
{
    std::vector<std::unique_ptr<plugins::IsolatedPlugin>> plugins;
    std::vector<std::shared_ptr<PluginRunSafety>> guards;
};

// On the worker thread: each plug-in's last statistics go to its run record, the plug-in stops,
// then its run is closed as a clean end.
void releaseComparisonPlugins(std::unique_ptr<ComparisonPluginResources> resources)
{
    // The statistics need a living instance, so they are recorded before the reset. The run is
    // closed after it, so a plug-in that never returns from stopping is not marked as completed.
    for (std::size_t i = 0; i < resources->plugins.size(); ++i) {
        resources->guards[i]->recordEvidence(plugins::pluginRunStatusJson(resources->plugins[i]->statistics()));
        resources->plugins[i].reset();
        QString ignored;
        resources->guards[i]->finish(PluginRunSafety::FinishOutcome::completed, ignored);
    }
    resources->plugins.clear();
    resources->guards.clear();
}

// The instance parameters of a baseline entry: its effect's "parameters", or the object itself.
QJsonObject comparisonPluginParameters(const QJsonObject &description)
{
    const QJsonValue parameters = description.value(QStringLiteral("parameters"));
    return parameters.isObject() ? parameters.toObject() : description;
}

// A stage matches by the hash of the entry's key or by a key that spells out the number: stage 42
// finds the entry "runtime:42". Null means that the baseline holds no state for the stage, and the
// binding then fails.
const TuningPluginEntry *comparisonEntryOf(const TuningGraphJob &job, std::uint64_t stageId)
{
    const QString runtimeKey = QStringLiteral("runtime:") + QString::number(stageId);
    for (const TuningPluginEntry &entry : job.plugins)
        if (session::fnv1a64(entry.key) == stageId || entry.key == runtimeKey)
            return &entry;
    return nullptr;
}

// The run guard and the plug-in options take the flag as a plain byte. The assertion stops the
// build if the flag ever takes more than one byte.
const std::uint8_t *comparisonCancelFlag(TuningGraphJob &job)
{
    static_assert(sizeof(job.cancelRequested) == 1);
    return reinterpret_cast<const std::uint8_t *>(&job.cancelRequested);
}

// Admission by the run guard comes first, then the instance, then the stage, and the shared
// resources last. A false return therefore adds nothing to the resources, though stages bound by
// earlier calls keep their references.
bool bindComparisonStage(TuningGraphJob &job, session::EffectNodeSpec &stage, ComparisonPluginResources &resources,
               const std::shared_ptr<ComparisonPluginResources> &owner)
{
    const TuningPluginEntry *entry = comparisonEntryOf(job, stage.idHash);
    if (!entry || job.cancelled()) {
        job.error = QStringLiteral("插件实例或比较准备已失效，整链比较未安装");
        return false;
    }
    // The module and class come from the baseline's description and the state from its snapshot,
    // so that the new instance is the same plug-in in the captured condition.
    const QJsonObject parameters = comparisonPluginParameters(entry->description);
    PluginRunSafety::Request request;
    request.instanceId = entry->key;
    request.modulePath = parameters.value(QStringLiteral("modulePath")).toString();
    request.classId = parameters.value(QStringLiteral("classId")).toString();
    request.hostPath = job.workerPath;
    request.quarantineDirectory = job.quarantineDirectory;
    const std::shared_ptr<PluginRunSafety> guard = PluginRunSafety::acquire(
        job.runSafetyDirectory, request, false, comparisonCancelFlag(job), job.error, PluginRunSafety::AdmissionMode::plain);
    if (!guard)
        return false;
    plugins::PrepareOptions options;
    options.workerPath = job.workerPath.toUtf8();
    options.modulePath = request.modulePath.toUtf8();
    options.classId = request.classId.toUtf8();
    options.state = entry->snapshot.state;
    options.sampleRate = kComparisonSampleRate;
    options.maxBurstFrames = kComparisonBlockFrames;
    options.quantumFrames = kComparisonQuantumFrames;
    options.controlTimeoutMs = kComparisonControlTimeoutMs;
    const QJsonValue sidechain = parameters.value(QStringLiteral("sidechainChannelId"));
    // The sidechain input is opened only for a non-empty channel id; a missing value, another JSON
    // type or an empty text leaves it off.
    options.sidechain = sidechain.isString() && !sidechain.toString().isEmpty();
    options.cancelFlag = comparisonCancelFlag(job);
    options.faultFlag = guard->faulted;
    QString reason;
    std::unique_ptr<plugins::IsolatedPlugin> plugin = plugins::IsolatedPlugin::create(options, reason);
    if (!plugin) {
        job.detail = reason;
        job.error = QStringLiteral("插件拒绝完整状态或独立比较实例，正式链保持不变");
        // A plug-in that refused its state keeps its failed run on record.
        QString ignored;
        guard->finish(PluginRunSafety::FinishOutcome::fault, ignored);
        return false;
    }
    // This pointer addresses one plug-in but shares the ownership of the whole resource set. A
    // single remaining stage thus keeps all plug-ins alive, and they are released together, on the
    // worker, when the last reference goes.
    const std::shared_ptr<plugins::IsolatedPlugin> shared(owner, plugin.get());
    // Rate, block size and sidechain repeat the values the instance was created with, and must
    // stay in step with the options above.
    stage.pluginReference = std::make_shared<plugins::PreparedIsolatedWorker>(shared, kComparisonSampleRate,
                                                                             kComparisonBlockFrames, options.sidechain);
    // The frame counts are clamped before they are narrowed: 3000000000 becomes 2147483647 instead
    // of wrapping to a negative number.
    stage.latencyFrames = std::int32_t(std::min<std::uint64_t>(plugin->latencyFrames(), std::numeric_limits<std::int32_t>::max()));
    stage.tailFrames = std::int32_t(std::min<std::uint64_t>(plugin->tailFrames(), std::numeric_limits<std::int32_t>::max()));
    // Both lists grow here and nowhere else, after everything that can refuse.
    // releaseComparisonPlugins relies on this pairing by index.
    resources.plugins.push_back(std::move(plugin));
    resources.guards.push_back(guard);
    return true;
}

} // namespace

// Captures each live instance again and compares the full state as well as the marks. This is
// stricter than confirmTuningSnapshots, which reads only counters and would miss a state that
// differs under unchanged marks.
bool recheckTuningSnapshots(TuningGraphJob &job)
{
    if (job.cancelled())
        return false;
    for (const TuningPluginEntry &entry : job.plugins) {
        if (job.cancelled())
            return false;
        plugins::IsolatedPlugin::ActiveStateSnapshot fresh;
        QString reason;
        const bool captured = entry.plugin && entry.plugin->captureActiveStateSnapshot(fresh, reason);
        const plugins::IsolatedPlugin::ActiveStateSnapshot &taken = entry.snapshot;
        if (!captured || fresh.streamGeneration != taken.streamGeneration || fresh.stateGeneration != taken.stateGeneration
            || fresh.parameterMark != taken.parameterMark || fresh.workerMark != taken.workerMark
            || fresh.pluginLatencyFrames != taken.pluginLatencyFrames || fresh.state != taken.state) {
            // A capture that worked but differs has no plug-in reason to report, so the detail is
            // cleared.
            job.detail = captured ? QString() : reason;
            job.error = QStringLiteral("插件完整状态或处理水位已改变；比较已取消，正式链保持不变");
            return false;
        }
    }
    return true;
}

bool bindComparisonPlugins(TuningGraphJob &job)
{
    if (job.cancelled())
        return false;
    const auto hasPlugin = [](const auto &owners) {
        return std::any_of(owners.begin(), owners.end(), [](const auto &stages) {
            return std::any_of(stages.effects.begin(), stages.effects.end(),
                               [](const session::EffectNodeSpec &stage) { return stage.kind == session::EffectKind::Vst3; });
        });
    };
    // A chain of native modules only needs no plug-in resources.
    if (!hasPlugin(job.description.channels) && !hasPlugin(job.description.sends) && !hasPlugin(job.description.mixes))
        return true;
    // The worker adopts the resources together with their release function, so dropping the last
    // reference does not stop plug-ins on whichever thread held it. A job without a worker gets no
    // resources and is refused.
    std::shared_ptr<ComparisonPluginResources> owner =
        job.worker ? job.worker->adopt(std::make_unique<ComparisonPluginResources>(), releaseComparisonPlugins) : nullptr;
    if (!owner) {
        job.error = QStringLiteral("无法预留独立插件资源，正式链保持不变");
        return false;
    }
    ComparisonPluginResources &resources = *owner;
    resources.plugins.reserve(job.plugins.size());
    resources.guards.reserve(job.plugins.size());
    // Stops at the first stage that cannot be bound, and the chained calls below then skip the
    // remaining owners. Native stages are passed over unchanged.
    const auto bindAll = [&](auto &owners) {
        for (auto &stages : owners)
            for (session::EffectNodeSpec &stage : stages.effects)
                if (stage.kind == session::EffectKind::Vst3 && !bindComparisonStage(job, stage, resources, owner))
                    return false;
        return true;
    };
    // The task's own reference goes when this returns: without a graph holding a stage, the
    // plug-ins go back to the worker at once.
    return bindAll(job.description.channels) && bindAll(job.description.sends) && bindAll(job.description.mixes);
}

} // namespace zolv::engine
