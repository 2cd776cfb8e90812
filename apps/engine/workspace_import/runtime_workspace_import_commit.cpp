// The commit of a pending workspace import, run at the end of staging and on every 100 ms tick: the
// identity and time checks, then the offline commit (the configuration stored, no device started)
// or the device commit (the document's plug-ins prepared, the devices started with the imported
// routing). The device start's completion adopts and finalises it. Main thread.

#include "apps/engine/workspace_import/workspace_import.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/routing/startup_routing_plan.h"
#include "apps/engine/seams/plugin_hosting.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/graph_spec.h"

#include <QSet>

#include <cmath>

namespace zolv::engine {

namespace {

using Import = Runtime::WorkspaceImport;

constexpr std::int64_t kImportLimitMs = 60000;
constexpr std::int64_t kImportNanosecondsPerMillisecond = 1000000;
// An absolute difference, the same for each parameter whatever its range.
constexpr double kParameterTolerance = 1e-6;

const QString kChanged = QStringLiteral("导入期间连接、配置或安全状态已改变，保留原工作区");
const QString kTimedOut = QStringLiteral("工作区导入超过 60 秒，保留原配置并停止音频");
const QString kDevicesNotReady = QStringLiteral("工作区设备准备未完成，保留原配置并停止音频");
const QString kInstanceMissing = QStringLiteral("导入的必需插件实例缺失，保留原工作区：");
const QString kChainNotSafe = QStringLiteral("导入的效果链尚未安全准备，保留原工作区：");
const QString kNotReady = QStringLiteral("导入的插件未就绪，保留原工作区：");
const QString kPreparationFailed = QStringLiteral("导入的插件准备失败");
const QString kParametersUnconfirmed = QStringLiteral("导入的插件参数未确认，未发布新图");
const QString kImportIdentityChanged = QStringLiteral("工作区导入身份或安全状态已改变");
const QString kMonitorBindingId = QStringLiteral("binding-monitor");

// True only for a literal false. A missing "enabled" therefore counts as enabled, and such an
// effect is still required.
bool isFalse(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1StringView(key)) == QJsonValue(false);
}

// True only for a literal true, so an owner without "muted" counts as audible and its effects are
// required.
bool isTrue(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1StringView(key)) == QJsonValue(true);
}

// The hosted effects an imported graph cannot run without: enabled "vst3" effects of unmuted
// channels and mixes and of enabled, unmuted sends.
QSet<QString> requiredPluginIds(const QJsonObject &document)
{
    QSet<QString> ids;
    for (const char *list : {"channels", "sends", "mixes"}) {
        const bool sends = QLatin1StringView(list) == QLatin1StringView("sends");
        for (const QJsonValue &element : document.value(QLatin1StringView(list)).toArray()) {
            const QJsonObject owner = element.toObject();
            if (isTrue(owner, "muted") || (sends && isFalse(owner, "enabled")))
                continue;
            for (const QJsonValue &value : owner.value(QLatin1StringView("effects")).toArray()) {
                const QJsonObject effect = value.toObject();
                if (effect.value(QLatin1StringView("type")) == QJsonValue(QStringLiteral("vst3")) && !isFalse(effect, "enabled"))
                    ids.insert(effect.value(QLatin1StringView("id")).toString());
            }
        }
    }
    return ids;
}

// Every value the instance expects is reported within the tolerance.
bool parametersConfirmed(const PluginInstance &instance, const QJsonObject &result)
{
    // Keyed by the id in decimal text, because the expected values come from a JSON object whose
    // keys are strings: the number 12 has to meet "12".
    QHash<QString, double> reported;
    for (const QJsonValue &element : result.value(QLatin1StringView("parameters")).toArray()) {
        const QJsonObject parameter = element.toObject();
        const QJsonValue value = parameter.value(QLatin1StringView("value"));
        // A value that is not a number is left out, so a parameter expected under that id counts
        // as unconfirmed.
        if (value.isDouble())
            reported.insert(QString::number(parameter.value(QLatin1StringView("id")).toVariant().toULongLong()),
                            value.toDouble());
    }
    const QJsonObject expected = instance.parameters.value(QLatin1StringView("values")).toObject();
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const auto found = reported.constFind(it.key());
        // Written as a negated "within" so that a NaN difference fails as well. Expecting 0.5, a
        // report of 0.5000005 passes and 0.50001 does not. With nothing expected the loop does not
        // run and the instance is confirmed.
        if (found == reported.constEnd() || !(std::abs(*found - it.value().toDouble()) <= kParameterTolerance))
            return false;
    }
    return true;
}

// Moves a finished job's outcome into the instance. Problems are noted in error and faulted rather
// than returned; checkWorkspaceImportPlugins later decides whether they matter, as an effect that
// is not required may fail.
void takeOverJob(PluginInstance &instance, PluginJob &job)
{
    if (!job.succeeded || job.cancelled) {
        instance.error = job.error.isEmpty() ? kPreparationFailed : job.error;
        instance.faulted = job.faulted;
        return;
    }
    // The plug-in is taken over even if its parameters turn out unconfirmed. The error set below
    // is what keeps the import from going on with it.
    instance.plugin = job.preparedPlugin;
    instance.info = job.result;
    if (!parametersConfirmed(instance, job.result))
        instance.error = kParametersUnconfirmed;
    instance.runSafety = job.preparedGuard;
    instance.faulted = job.faulted;
    // The control may be gone by now; only a living one is given the plug-in and its retirement.
    if (const auto control = job.control.lock()) {
        control->plugin = job.preparedPlugin;
        control->retirement = job.retirement;
    }
    QString refusal;
    // A refusal here faults the instance, but an error already noted stays, since it came first.
    if (instance.runSafety && !instance.runSafety->markSucceeded(refusal)) {
        instance.faulted = true;
        if (instance.error.isEmpty())
            instance.error = refusal;
    }
}

// Actual and preferred bindings are the same, as the import names exactly the devices it wants.
StartupRoutingPlan importedRoutingPlan(const QJsonObject &routing)
{
    StartupRoutingPlan plan;
    plan.inputs = routing.value(QLatin1StringView("inputs")).toArray();
    plan.outputs = routing.value(QLatin1StringView("outputs")).toArray();
    plan.preview = routing.value(QLatin1StringView("preview")).toObject();
    plan.preferredInputs = plan.inputs;
    plan.preferredOutputs = plan.outputs;
    plan.preferredPreview = plan.preview;
    if (!plan.inputs.isEmpty())
        plan.inputEndpoint = plan.inputs.first().toObject().value(QLatin1StringView("endpointId")).toString();
    // The output with the monitor id gives the monitor endpoint, the first other one the main
    // output. With outputs A, monitor B and C this yields output A and monitor B; C stays in the
    // list only.
    for (const QJsonValue &element : plan.outputs) {
        const QJsonObject output = element.toObject();
        const QString endpointId = output.value(QLatin1StringView("endpointId")).toString();
        if (output.value(QLatin1StringView("id")).toString() == kMonitorBindingId)
            plan.monitorEndpoint = endpointId;
        else if (plan.outputEndpoint.isEmpty())
            plan.outputEndpoint = endpointId;
    }
    // A preview binding has the last word on the monitor endpoint and replaces one found among the
    // outputs.
    if (!plan.preview.isEmpty())
        plan.monitorEndpoint = plan.preview.value(QLatin1StringView("endpointId")).toString();
    return plan;
}

} // namespace

// Holds while the same owner generation is in force, a control client is connected and neither the
// revisions nor the fault epoch have moved since staging ended.
bool Runtime::workspaceImportIdentityHolds(const WorkspaceImport &record) const
{
    return record.ownerGeneration == m_routing.ownerGeneration && connectedControlClient() != nullptr
        && record.sessionRevision == m_routing.sessionRevision && record.bindingRevision == m_routing.bindingRevision
        && record.faultEpoch == faultEpoch();
}

// Each call takes the import as far as it can go now and returns; the next tick carries on from
// record->state. The order of the checks matters: finalised first, then identity, time, and the
// work of the current state.
void Runtime::commitWorkspaceImport()
{
    const std::shared_ptr<WorkspaceImport> record = m_workspaceImport;
    // While the settings are being written the outcome belongs to the write's callback, so even
    // the time limit waits for it.
    if (!record || record->routingWriting)
        return;
    const bool engaged = m_seams.deviceWork->isAudioEngaged();
    // Comes before the identity check because finalising raises the session revision itself, and a
    // finished import would otherwise be reported as changed. While audio is still engaged, the
    // answer waits for a later tick.
    if (record->state == Import::Finalized) {
        if (!engaged)
            completeWorkspaceImport(true, QString());
        return;
    }
    if (!workspaceImportIdentityHolds(*record)) {
        completeWorkspaceImport(false, kChanged);
        return;
    }
    // Whole milliseconds, and the limit itself still passes: 60000.9 ms is cut to 60000 and goes
    // on, 60001 ms ends the import.
    if ((preparedState().steadyNow() - record->stagedAtNs) / kImportNanosecondsPerMillisecond > kImportLimitMs) {
        completeWorkspaceImport(false, kTimedOut);
        return;
    }
    // Success is left to the start's completion. This only catches a start that is no longer
    // outstanding and yet left no audio running, and prefers the error it left behind.
    if (record->state == Import::StartingDevices) {
        const bool starting = m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->isStartOutstanding();
        if (!starting && !nativeAudioRunning())
            completeWorkspaceImport(false, m_errorText.isEmpty() ? kDevicesNotReady : m_errorText);
        return;
    }
    // Waits for the stopped audio to let go and, before plug-ins are built, for pending
    // retirements. Once out of Staged, retirements no longer hold the import back.
    if (engaged || (record->state == Import::Staged && isRetirementPending()))
        return;
    // If audio was not running before the import, it is not started by it, even with each device
    // usable.
    if (record->offline || !record->wasRunning)
        commitWorkspaceImportOffline(record);
    else
        commitWorkspaceImportDevices(record);
}

// Puts the imported routing into the Runtime, adopts the document and mix, and asks for the save.
// The import becomes final only if that save succeeds while it is still pending; otherwise finish
// restores the former values.
void Runtime::commitWorkspaceImportOffline(const std::shared_ptr<WorkspaceImport> &record)
{
    struct Previous {
        QJsonArray inputs;
        QJsonArray outputs;
        QJsonObject preview;
        QString previewMix;
        QString audioMode;
        float previewGain;
        bool previewMuted;
        bool routingInitialized;
    };
    // Copied before anything is overwritten, and captured by value, as finish may run after this
    // function has returned.
    const Previous previous{m_routing.savedInputBindings, m_routing.savedOutputBindings, m_routing.savedPreviewOutput,
                            m_mixState.previewMixId, m_routing.audioMode, m_mixState.previewGain, m_mixState.previewMuted,
                            m_routing.routingInitialized};

    const QJsonObject &routing = record->routing;
    m_routing.savedInputBindings = routing.value(QLatin1StringView("inputs")).toArray();
    m_routing.savedOutputBindings = routing.value(QLatin1StringView("outputs")).toArray();
    m_routing.savedPreviewOutput = routing.value(QLatin1StringView("preview")).toObject();
    m_routing.audioMode = routing.value(QLatin1StringView("audioMode")).toString();
    m_routing.routingInitialized = true;

    // Once the save has ended (at once when the adoption is refused): finalised, or the runtime's
    // values back as they were.
    const auto finish = [this, record, previous](bool committed, const QString &error) {
        // Cleared first, or the commitWorkspaceImport() that follows a successful write would
        // return at its gate.
        record->routingWriting = false;
        // An import that ended meanwhile has had its adoption undone; the routing goes back too.
        const bool current = m_workspaceImport == record;
        // Both are needed: a write that succeeds for an import already ended must not finalise it.
        if (committed && current) {
            finalizeWorkspaceImport();
            bumpBindingRevision();
        }
        // Anything short of Finalized is undone. The adoption is reverted here only while the
        // import is current, since completeWorkspaceImport has already done so for one that ended.
        // The saved routing is restored in both cases, because the revert does not cover it.
        if (record->state != Import::Finalized) {
            if (current && record->runtimeReplaced)
                revertWorkspaceImport();
            m_routing.savedInputBindings = previous.inputs;
            m_routing.savedOutputBindings = previous.outputs;
            m_routing.savedPreviewOutput = previous.preview;
            m_mixState.previewMixId = previous.previewMix;
            m_routing.audioMode = previous.audioMode;
            m_mixState.previewGain = previous.previewGain;
            m_mixState.previewMuted = previous.previewMuted;
            m_routing.routingInitialized = previous.routingInitialized;
        }
        // Comes after the restore, so that the state published on completion shows the former
        // routing.
        if (!committed && current)
            completeWorkspaceImport(false, error);
    };
    QString error;
    // Adoption refused: finish runs at once with routingWriting still false, and puts the routing
    // set above back.
    if (!adoptWorkspaceImport(error)) {
        finish(false, error);
        return;
    }
    // Off this thread, the client's later commands waiting behind it; the tick answers the import.
    record->routingWriting = true;
    // The flag is set before this call because the callback clears it.
    persistRoutingSettingsInTurn(QStringLiteral("workspace"), [this, record, finish](bool written, const QString &writeError) {
        finish(written, writeError);
        if (written && m_workspaceImport == record)
            commitWorkspaceImport();
    });
}

// Collects the import's finished jobs and returns true once none is left running. With no marked
// job at all it returns true at once, which lets an import without plug-ins go straight on.
bool Runtime::takeWorkspaceImportJobs(WorkspaceImport &record)
{
    bool allFinished = true;
    for (const std::shared_ptr<PluginJob> &job : m_seams.plugins->pluginJobs()) {
        if (job->arguments.value(QLatin1StringView("workspaceImport")) != QJsonValue(true))
            continue;
        // The acquire load makes what the worker wrote before a releasing store of this flag
        // visible here, so the job's other fields are read only after it. An unfinished job is
        // left for the next tick.
        if (!job->finished.load(std::memory_order_acquire)) {
            allFinished = false;
            continue;
        }
        const std::shared_ptr<PluginControl> control = job->control.lock();
        // Job and instance belong together when they share the same control; a job whose control
        // has gone matches no instance.
        for (auto &[id, instance] : record.pluginInstances)
            if (control && instance.control == control)
                takeOverJob(instance, *job);
        // Finished only after its plug-in, guard and result have been handed to the instance.
        finishPluginJob(job, job->succeeded, job->error);
    }
    return allFinished;
}

// Looks only at what the graph cannot do without: first that each required id has an instance,
// then that these instances are sound and ready. The first problem found is the one reported.
bool Runtime::checkWorkspaceImportPlugins(const WorkspaceImport &record, QString &error) const
{
    const QSet<QString> required = requiredPluginIds(record.document);
    // A QSet has no stable order; sorting makes the same faulty document name the same plug-in
    // each time.
    QStringList ordered(required.begin(), required.end());
    ordered.sort();
    for (const QString &id : ordered) {
        if (!record.pluginInstances.count(id)) {
            error = kInstanceMissing + id;
            return false;
        }
    }
    for (const auto &[id, instance] : record.pluginInstances) {
        // An instance counts as required by its own id or by that of the effect it originates
        // from. Others may have failed without stopping the import.
        if (!required.contains(id) && !required.contains(instance.originEffectId))
            continue;
        // The test for a missing plug-in has to stand before the status() call below.
        if (!instance.error.isEmpty() || instance.faulted || !instance.plugin || instance.held()) {
            error = kChainNotSafe + id + QLatin1Char(' ') + instance.error;
            return false;
        }
        const int status = instance.plugin->status();
        if (status < 1 || status > 3) {
            error = kNotReady + id;
            return false;
        }
    }
    return true;
}

// Called on each tick until the devices are being started: the first call builds the instances and
// sends off their jobs, later ones gather results. When all are in and pass the check, the start
// begins.
void Runtime::commitWorkspaceImportDevices(const std::shared_ptr<WorkspaceImport> &record)
{
    QString error;
    // The state moves on before the work, so this block runs once per import. Built again on the
    // next tick, the instances would lose the jobs already sent for them.
    if (record->state == Import::Staged) {
        record->state = Import::PreparingPlugins;
        session::GraphSpec scratch;
        // The instances are built from a graph, so the document is checked again to fill one;
        // staging kept none.
        if (!session::checkSessionDocument(record->document, scratch, error)
            || !m_seams.plugins->buildPluginInstances(record->document, scratch, record->pluginInstances, error)) {
            completeWorkspaceImport(false, error);
            return;
        }
        // Jobs started while the import prepares its plug-ins carry its mark.
        for (auto &[id, instance] : record->pluginInstances)
            if (instance.error.isEmpty())
                m_seams.plugins->dispatchPluginJob(instance, QStringLiteral("prepare"),
                                                   QJsonObject{{QStringLiteral("workspaceImport"), true}});
    }
    // Finishing a job may end the import itself, so the record has to be still the pending one
    // before going on.
    if (!takeWorkspaceImportJobs(*record) || m_workspaceImport != record)
        return;
    if (!checkWorkspaceImportPlugins(*record, error)) {
        completeWorkspaceImport(false, error);
        return;
    }
    startWorkspaceImportDevices(record);
}

// Lends the imported configuration to the Runtime for the length of one call. The swap and its
// undo both happen on this thread with only the start call between them.
void Runtime::startWorkspaceImportDevices(const std::shared_ptr<WorkspaceImport> &record)
{
    const StartupRoutingPlan plan = importedRoutingPlan(record->routing);
    // The start takes the imported configuration over; the Runtime keeps its own until the start's
    // completion adopts the import.
    const QJsonObject document = m_routing.sessionDocument;
    const session::MixSettings mix = m_mixState.settings;
    const PluginInstanceMap instances = m_sessionGraph->pluginInstances;
    const float previewGain = m_mixState.previewGain;
    const bool previewMuted = m_mixState.previewMuted;
    const QString previewMix = m_mixState.previewMixId;
    // Each member replaced here has its copy above and its restore below; one added to the swap
    // needs all three, or the imported value would stay behind after a failed start.
    m_routing.sessionDocument = record->document;
    m_mixState.settings = record->stagedMixSettings;
    m_sessionGraph->pluginInstances = record->pluginInstances;
    m_mixState.previewGain = float(record->routing.value(QLatin1StringView("previewGain")).toDouble());
    m_mixState.previewMuted = record->routing.value(QLatin1StringView("previewMuted")).toBool();
    m_mixState.previewMixId = record->routing.value(QLatin1StringView("previewMix")).toString();
    // Set before the start is asked for, so that isWorkspaceImportStarting() and
    // documentForDeviceStart() already answer for the import during the call.
    record->state = Import::StartingDevices;
    QString error;
    const bool begun =
        beginAudioDeviceStart(plan, error, std::nullopt, record->routing.value(QLatin1StringView("audioMode")).toString());
    // Restored whether or not the start began, and before a failure is completed, so the state
    // published then shows the former workspace.
    m_routing.sessionDocument = document;
    m_mixState.settings = mix;
    m_sessionGraph->pluginInstances = instances;
    m_mixState.previewGain = previewGain;
    m_mixState.previewMuted = previewMuted;
    m_mixState.previewMixId = previewMix;
    if (!begun)
        completeWorkspaceImport(false, error);
}

// Replaces the Runtime's session, mix and selections with the staged ones and keeps the former for
// a revert. Without a pending import it succeeds and changes nothing, so a caller need not ask
// first.
bool Runtime::adoptWorkspaceImport(QString &error)
{
    const std::shared_ptr<WorkspaceImport> record = m_workspaceImport;
    if (!record)
        return true;
    // Checked anew because a start or a wait lies between staging and here. Unlike
    // workspaceImportIdentityHolds(), it does not ask for a connected client.
    if (record->ownerGeneration != m_routing.ownerGeneration || record->sessionRevision != m_routing.sessionRevision
        || record->bindingRevision != m_routing.bindingRevision || record->faultEpoch != faultEpoch()) {
        error = kImportIdentityChanged;
        return false;
    }
    record->previousPreviewGain = m_mixState.previewGain;
    record->previousPreviewMuted = m_mixState.previewMuted;
    record->previousDocument = m_routing.sessionDocument;
    record->previousMixSettings = m_mixState.settings;
    record->previousSceneName = m_routing.sceneName;
    record->previousApplicationSelections = m_applicationSources.selections;
    record->previousPreviewMix = m_mixState.previewMixId;
    // From here on the previous values are valid, and revertWorkspaceImport may use them. Set
    // earlier, a revert would write back the record's initial defaults.
    record->runtimeReplaced = true;
    m_routing.sessionDocument = record->document;
    m_mixState.settings = record->stagedMixSettings;
    m_routing.sceneName = QStringLiteral("workspace");
    m_applicationSources.selections = record->stagedApplicationSelections;
    m_mixState.previewMixId = record->routing.value(QLatin1StringView("previewMix")).toString();
    m_mixState.previewGain = float(record->routing.value(QLatin1StringView("previewGain")).toDouble());
    m_mixState.previewMuted = record->routing.value(QLatin1StringView("previewMuted")).toBool();
    return true;
}

// The counterpart of adoptWorkspaceImport: each value replaced there is put back here. Clearing
// the flag makes a second call do nothing, so that later changes are not overwritten.
void Runtime::revertWorkspaceImport()
{
    const std::shared_ptr<WorkspaceImport> record = m_workspaceImport;
    if (!record || !record->runtimeReplaced)
        return;
    m_routing.sessionDocument = record->previousDocument;
    m_mixState.settings = record->previousMixSettings;
    m_routing.sceneName = record->previousSceneName;
    m_applicationSources.selections = record->previousApplicationSelections;
    m_mixState.previewGain = record->previousPreviewGain;
    m_mixState.previewMuted = record->previousPreviewMuted;
    m_mixState.previewMixId = record->previousPreviewMix;
    record->runtimeReplaced = false;
}

// The point of no return: with runtimeReplaced cleared, a later failure can stop audio but no
// longer bring the former session back.
void Runtime::finalizeWorkspaceImport()
{
    const std::shared_ptr<WorkspaceImport> record = m_workspaceImport;
    if (!record)
        return;
    m_routing.automaticMonitorEndpoint.clear();
    m_routing.deviceWorkSets = DeviceWorkSets();
    PluginInstanceMap &live = m_sessionGraph->pluginInstances;
    // The comparison protects the case where both names are one map, which clear() would empty.
    // After the swap the record holds no instances, so a later failure does not cancel plug-ins
    // that are now live.
    if (&live != &record->pluginInstances) {
        live.clear();
        live.swap(record->pluginInstances);
    }
    // Raised because the session is a new one. This also breaks the record's own identity, which
    // is why Finalized is set in the same call.
    ++m_routing.sessionRevision;
    clearSessionHistory();
    m_mixState.voiceChain->applySettings(m_mixState.settings);
    // Read back from the chain, so the Runtime holds the settings as the chain took them rather
    // than as they were staged.
    m_mixState.settings = m_mixState.voiceChain->settings();
    record->state = Import::Finalized;
    record->runtimeReplaced = false;
}

// Taken from the values that would be saved, so the key list needs no upkeep of its own when a
// setting is added.
QStringList Runtime::routingSettingsKeys() const
{
    return collectRoutingSettings().keys();
}

} // namespace zolv::engine
