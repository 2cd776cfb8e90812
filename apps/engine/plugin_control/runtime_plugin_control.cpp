/*
 * Connects the runtime to the plug-in job dispatch and supplies what both sides need to know.
 * Requests go out through the dispatch; finished work comes back on the main thread in
 * drainControlQueue, which applies it in a fixed order while audio is not engaged. The instances
 * live in the runtime's session graph state, so this code reads them there on each use and keeps
 * no second map. Lambdas handed to the dispatch hold this object, while the job body carries its
 * own copy of the roots.
 */
#include "apps/engine/plugin_control/runtime_plugin_control.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/plugin_control/jobs/isolated_hosted_plugin.h"
#include "apps/engine/plugin_control/plugin_instance_build.h"
#include "apps/engine/plugin_control/plugin_instance_status.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/state_save/state_save_state.h"
#include "plugins/control/control_worker.h"
#include "plugins/isolation/prepared_isolated_worker.h"

#include <QFileInfo>
#include <QLocalSocket>

#include <chrono>

namespace zolv::engine {

RuntimePluginControl::RuntimePluginControl(Runtime &runtime, PluginJobTaskRoots roots)
    : m_runtime(runtime), m_roots(std::move(roots))
{
    PluginJobHost host;
    // These callbacks ask the runtime at the time of the call, so the dispatch sees the present
    // state and not the one at construction.
    host.audioEngaged = [this] { return m_runtime.m_seams.deviceWork->isAudioEngaged(); };
    host.capturePending = [this] { return m_runtime.isCapturePending(); };
    host.workspaceImportPreparing = [this] { return m_runtime.isWorkspaceImportPreparing(); };
    // Every control thread's receipt goes into the Runtime's slots: an audio stop closes them all,
    // and its retirement waits until each has settled.
    host.reserveControlSlot = [this](const std::shared_ptr<plugins::ControlWorker> &worker) {
        return reservePluginControlSlot(m_runtime.stateSaves().pluginControlSlots, worker->closeReceipt());
    };
    // Copied from m_roots, as the parameter `roots` has already been moved from. With its own
    // copy, the body does not reach into this object from a control thread.
    host.jobBody = [roots = m_roots](PluginJob &job) { runPluginJobTask(job, roots); };
    host.drainControlQueue = [this] { m_runtime.drainPluginControlQueue(); };
    host.publishState = [this](bool force) { m_runtime.publishState(force); };
    // A reply is current only if its client still exists, is the connected one, and the ownership
    // generation has not moved since the request. A client that reconnected therefore gets no
    // answer meant for its earlier session.
    host.replyClientCurrent = [this](const PluginJob &job) {
        return job.replyClient && job.replyClient.data() == m_runtime.connectedControlClient()
            && job.replyOwnerGeneration == m_runtime.m_routing.ownerGeneration;
    };
    host.sendAcknowledgement = [this](const PluginJob &job, const QJsonObject &body) {
        // The cast gives null for a client that is gone or is not a local socket, and the
        // acknowledgement is then dropped.
        auto *socket = qobject_cast<QLocalSocket *>(job.replyClient.data());
        if (socket)
            m_runtime.sendControlMessage(
                socket, controlLine(m_runtime.makeAck(body, job.requestId, job.replyOwnerGeneration, job.replyFaultEpoch)));
    };
    host.committedRevision = [this] { return std::uint64_t(m_runtime.m_control.stateRevision); };
    host.sessionRevision = [this] { return std::uint64_t(m_runtime.sessionRevision()); };
    m_dispatch = std::make_unique<PluginJobDispatch>(std::move(host), operationCounter, m_sessionGeneration);
    m_dispatch->setInstances(&instances());
}

RuntimePluginControl::~RuntimePluginControl()
{
    // The watcher outlives this control by a moment (a child of the Runtime): it reaches it no more.
    if (m_scanWatcher)
        m_scanWatcher->disconnect();
    // Asks a running scan to stop without waiting for it; the task shares ownership of the flag
    // and can read it after this object is gone.
    if (m_scanCancel)
        m_scanCancel->store(true);
}

PluginInstanceMap &RuntimePluginControl::instances() const
{
    return m_runtime.sessionGraphState().pluginInstances;
}

// Uses this object's own clock if set, then the runtime's, then the system's steady clock. Times
// from different sources must not be compared, as their zero points can differ.
std::int64_t RuntimePluginControl::nowMs() const
{
    // Nanoseconds are cut down, not rounded: 3500999999 becomes 3500 ms.
    if (m_nowMs)
        return m_nowMs();
    // The Runtime's settable steady clock (nanoseconds) serves all plug-in timing when set.
    if (const std::function<std::int64_t()> &steadyNow = m_runtime.preparedState().steadyNow)
        return steadyNow() / 1000000;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool RuntimePluginControl::buildPluginInstances(const QJsonObject &document, session::GraphSpec &description,
                                                PluginInstanceMap &built, QString &error)
{
    PluginInstanceBuildContext context;
    context.current = &instances();
    context.serialCounter = &operationCounter;
    context.retryTarget = m_retryTarget;
    context.recoveryTargets = m_recoveryTargets;
    context.dispatch = [this](PluginInstance &instance, const QString &kind, const QJsonObject &arguments) {
        return dispatchPluginJob(instance, kind, arguments);
    };
    // dynamic_cast gives null both for an instance without a plug-in and for another kind of
    // plug-in, so such a stage gets no worker.
    context.stageWorker = [](const PluginInstance &instance) -> std::shared_ptr<session::PreparedPluginWorker> {
        const auto *hosted = dynamic_cast<const IsolatedHostedPlugin *>(instance.plugin.get());
        if (!hosted)
            return nullptr;
        return std::make_shared<plugins::PreparedIsolatedWorker>(hosted->isolated(), kPreparedSampleRate,
                                                                 kPreparedMaxBurstFrames, hosted->sidechain());
    };
    // The namespace is needed: inside the class the plain name finds this method and hides the
    // free function.
    return engine::buildPluginInstances(context, document, description, built, error);
}

void RuntimePluginControl::cancelOperationsForReload()
{
    m_dispatch->cancelPluginOperationsForReload(instances());
}

bool RuntimePluginControl::dispatchPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &args)
{
    return m_dispatch->dispatchPluginJob(instance, kind, args);
}

// Returns shared pointers in a list of its own, so a caller can end jobs while walking it without
// disturbing the dispatch's map.
std::vector<std::shared_ptr<PluginJob>> RuntimePluginControl::pluginJobs() const
{
    std::vector<std::shared_ptr<PluginJob>> jobs;
    for (const auto &[number, job] : m_dispatch->jobs())
        jobs.push_back(job);
    return jobs;
}

// The dispatch gets the outcome in both cases; only the job's own fields depend on `finished`. The
// acquire read comes before they are touched, because until then the control thread may be writing
// them.
void RuntimePluginControl::finishPluginJob(const std::shared_ptr<PluginJob> &job, bool succeeded, const QString &message)
{
    // A job ended while its task still runs keeps its fields to the task.
    if (job->finished.load(std::memory_order_acquire)) {
        job->succeeded = succeeded;
        job->error = message;
    }
    m_dispatch->finishPluginJob(job, succeeded, message);
}

bool RuntimePluginControl::attachPendingReply(const QJsonObject &reply, QObject *client, const QJsonValue &requestId,
                                              std::uint64_t ownerGeneration, std::uint32_t faultEpoch)
{
    return m_dispatch->attachPendingPluginReply(reply, client, requestId, ownerGeneration, faultEpoch);
}

QJsonObject RuntimePluginControl::pluginInstanceStatus() const
{
    PluginStatusInputs inputs;
    inputs.document = &m_runtime.sessionDocument();
    inputs.instances = &instances();
    inputs.scan = m_scan;
    // Looked up on each call, so a worker program that appears or vanishes shows in the next
    // status.
    inputs.workerAvailable = QFileInfo::exists(m_roots.workerPath);
    inputs.captureBusy = m_runtime.isCapturePending();
    inputs.inspectedEffectId = m_runtime.sessionGraphState().inspectedEffectId;
    inputs.pluginViewIds = m_runtime.sessionGraphState().pluginViewIds;
    inputs.sessionGeneration = m_sessionGeneration;
    // An emergency stop by the user counts as inactive even while live audio still reports
    // running.
    inputs.audioActive = m_runtime.liveAudioRunning() && !m_runtime.m_audioState.userEmergency;
    return engine::pluginInstanceStatus(inputs);
}

std::vector<HostedPluginFacts> RuntimePluginControl::hostedPlugins() const
{
    std::vector<HostedPluginFacts> facts;
    const QJsonObject &document = m_runtime.sessionDocument();
    for (const auto &[key, instance] : instances()) {
        HostedPluginFacts fact;
        fact.id = key;
        fact.hasWorker = instance.plugin != nullptr;
        fact.pendingSlot = instance.control && (instance.control->currentJob || instance.control->queuedJob);
        fact.pendingOperation = fact.pendingSlot;
        fact.hasControl = instance.control != nullptr;
        // A plug-in a prepare made carries its retirement record, which can capture its state.
        fact.hasPowerCapture = instance.plugin && instance.control && instance.control->retirement;
        // Without a plug-in, the control flag, status and address keep their defaults. The
        // statistics are read once, so the flag and the status come from the same reading.
        if (instance.plugin) {
            const HostedPlugin::Statistics statistics = instance.plugin->statistics();
            fact.controlAvailable = statistics.controlAvailable;
            fact.status = std::uint32_t(statistics.status);
            fact.plugin = std::uint64_t(reinterpret_cast<std::uintptr_t>(instance.plugin.get()));
            fact.hosted = instance.plugin;
        }
        // A copy's key is not an id in the document, so its effect is found through the original:
        // key "runtime:7" with origin "fx" gives the effect "fx", while fact.id stays "runtime:7".
        fact.effect = findSessionEffect(document, instance.originEffectId.isEmpty() ? key : instance.originEffectId);
        fact.stateSourceId = instance.originEffectId;
        fact.disabled = instance.disabled;
        fact.faultRecord = instance.faulted || instance.held();
        fact.guarded = instance.runSafety != nullptr;
        facts.push_back(std::move(fact));
    }
    return facts;
}

// Must run before the plug-in is let go, since the flag is read at that point. For an unknown id,
// or an instance without a retirement record, nothing is noted and powerStateCapture keeps
// returning what it had for that id.
void RuntimePluginControl::requestPowerStateCapture(const QString &id)
{
    const auto found = instances().find(id);
    if (found == instances().end() || !found->second.control || !found->second.control->retirement)
        return;
    // Read by the control thread once the plug-in's last owner lets it go (the audio stop that follows).
    found->second.control->retirement->captureRequested = true;
    // Holding the record here lets the result be read after the instance itself has gone. A second
    // request for the id replaces the entry.
    m_powerCaptures[id] = found->second.control->retirement;
}

QJsonObject RuntimePluginControl::powerStateCapture(const QString &id) const
{
    const auto found = m_powerCaptures.find(id);
    // The other fields are plain values written by the control thread, so they may be read only
    // after `reported` is seen as set. An empty object means not requested or not reported yet; a
    // failed capture is reported with "ok" false.
    if (found == m_powerCaptures.end() || !found->second->reported.load(std::memory_order_acquire))
        return {};
    const PluginRetirementState &record = *found->second;
    return QJsonObject{{QStringLiteral("finished"), record.completed},
                       {QStringLiteral("ok"), record.saved},
                       {QStringLiteral("error"), record.error},
                       {QStringLiteral("state"), record.state},
                       {QStringLiteral("parameterSnapshot"), record.metadata}};
}

void RuntimePluginControl::drainControlQueue()
{
    // A completion applies the session graph, which may end in another pass: one at a time.
    if (m_draining)
        return;
    m_draining = true;
    // While audio is engaged the whole pass is skipped, and finished jobs wait for a later one.
    if (!m_runtime.m_seams.deviceWork->isAudioEngaged()) {
        retryQueuedLoads();
        prepareScanReadyInstances();
        completeFinishedJobs();
        // Asked after the completions, which may themselves have changed whether a capture is
        // pending. During a capture no restart or parameter refresh is begun, but the recovery
        // pass still runs.
        if (!m_runtime.isCapturePending()) {
            requestRestarts();
            refreshParameters();
        }
        recoveryPass();
    }
    m_draining = false;
}

std::unique_ptr<PluginHosting> makeRuntimePluginControl(Runtime &runtime)
{
    return std::make_unique<RuntimePluginControl>(runtime);
}

} // namespace zolv::engine
