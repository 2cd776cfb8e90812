// The completion of finished plug-in jobs on the main thread: every result is checked again against
// what changed meanwhile, written into the instance and the session document, and the job ended.

#include "apps/engine/plugin_control/runtime_plugin_control.h"

#include "apps/engine/plugin_control/plugin_instance_build.h"
#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/document/session_operations.h"

#include <utility>
#include <vector>

namespace zolv::engine {

namespace {

const QString kInstanceOrSessionChanged = QStringLiteral("插件实例或会话已更改，旧操作已取消");
const QString kCancelled = QStringLiteral("插件操作已取消，保留上次成功状态");
const QString kInstanceChanged = QStringLiteral("插件实例已更改，旧操作未提交");
const QString kCandidateInvalid = QStringLiteral("插件自动恢复候选已失效，保留原处理实例及故障记录");
const QString kResumeBusy = QStringLiteral("插件恢复控制繁忙；保持静音");
const QString kSaveChanged = QStringLiteral("插件实例或状态已变化，本次保存未提交，保留上次保存状态");

bool completionFlag(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)) == QJsonValue(true);
}

bool isCompletionFault(int code)
{
    return code == 4 || code == 5 || code == 6 || code == 12;
}

// An effect's own instance counts as live even while the effect is off; a copy counts only while
// its origin effect is enabled.
bool servesLiveEffect(const QJsonObject &document, const QString &key, const PluginInstance &instance)
{
    const QString effectId = instance.originEffectId.isEmpty() ? key : instance.originEffectId;
    return effectId == key || isEnabledPluginEffect(document, effectId);
}

// Puts the recovery counters, queue time and inactive-retry marks back to their start, so a later
// fault has its full number of attempts. The message, the guard and the set-aside control are left
// alone.
void clearRecovery(PluginInstance &instance)
{
    instance.automaticRecoveryAttempts = 0;
    instance.automaticRecoveryQueuedAt = 0;
    instance.automaticRecoveryPending = false;
    instance.softRecovery = false;
    instance.health = PluginHealthTracker();
    instance.inactiveRetryAllowed = false;
    instance.inactiveRetryUsed = false;
    instance.inactivePreparationDone = false;
    instance.inactiveOwnerGeneration = 0;
    instance.inactiveBindingRevision = 0;
    instance.inactiveSessionRevision = 0;
}

} // namespace

// Finds the instance by its control and also asks that the job still sits in that control's
// current or queued slot, so a job that was replaced finds nothing. key is written only on a
// match. The pointer is good until the instance map is changed, so it has to be looked up again
// after a graph is applied.
PluginInstance *RuntimePluginControl::instanceOfJob(const PluginJob &job, QString &key) const
{
    const std::shared_ptr<PluginControl> control = job.control.lock();
    if (!control)
        return nullptr;
    for (auto &[name, instance] : instances()) {
        if (instance.control == control && (control->currentJob.get() == &job || control->queuedJob.get() == &job)) {
            key = name;
            return &instance;
        }
    }
    return nullptr;
}

void RuntimePluginControl::completeFinishedJobs()
{
    // Jobs ended or started during the walk do not disturb it; new ones wait for the next pass, and
    // so does a waiting job that a completion started and whose task ended during the walk.
    std::vector<std::pair<std::shared_ptr<PluginJob>, bool>> jobs;
    for (const auto &[number, job] : m_dispatch->jobs())
        jobs.emplace_back(job, job->finished.load(std::memory_order_acquire));
    for (const auto &[job, doneAtStart] : jobs) {
        if (m_dispatch->jobs().count(job->number))
            completeJob(job, doneAtStart);
    }
}

// Takes one job through its end: check that it still applies, write its result through
// applyJobResults, settle the recovery and guard fields, end the job, then start what has to
// follow. Applying a graph or ending the job may replace the instance map, so the instance is
// looked up anew after such steps, and is accepted only if it still has the job's control.
void RuntimePluginControl::completeJob(const std::shared_ptr<PluginJob> &job, bool doneAtStart)
{
    const QString &kind = job->kind;
    if (kind == QLatin1String("captureState") || kind == QLatin1String("privacyState")
        || kind == QLatin1String("transferState") || completionFlag(job->arguments, "sourceTransfer")
        || completionFlag(job->arguments, "workspaceImport"))
        return;
    if (kind == QLatin1String("duplicateStored")) {
        if (doneAtStart)
            completeStoredDuplicate(job);
        return;
    }
    QString key;
    PluginInstance *instance = instanceOfJob(*job, key);
    // Checked before doneAtStart, so a job whose instance or session is gone is cancelled and
    // ended at once, even while its task still runs.
    if (!instance || job->pluginGeneration != m_sessionGeneration) {
        job->markCancelled();
        m_runtime.finishPluginJob(job, false, kInstanceOrSessionChanged);
        return;
    }
    if (!doneAtStart)
        return;

    const QJsonObject &arguments = job->arguments;
    const bool automatic = completionFlag(arguments, "automatic");
    const bool enableIntent = arguments.value(QStringLiteral("enableIntent")).isObject();
    const AudioRoutingState &routing = m_runtime.m_routing;
    // An automatic recovery was decided for one routing and session state and is dropped if that
    // moved on: asked with recoveryOwner "12", it is cancelled once ownerGeneration is 13. Audio
    // must be running too, unless this is a startup recovery, and an enableIntent job is excused
    // only from the check that its effect is live.
    if (automatic
        && ((!completionFlag(arguments, "startupRecovery") && !m_runtime.liveAudioRunning()) || m_runtime.m_audioState.userEmergency
            || arguments.value(QStringLiteral("recoveryOwner")) != QJsonValue(QString::number(routing.ownerGeneration))
            || arguments.value(QStringLiteral("recoveryRouting")) != QJsonValue(QString::number(routing.bindingRevision))
            || job->recoveryRevision != routing.sessionRevision
            || (!enableIntent && !servesLiveEffect(m_runtime.sessionDocument(), key, *instance))))
        job->markCancelled();

    bool ok = job->succeeded && !job->cancelled;
    QString error = job->cancelled ? kCancelled : job->error;
    if (ok)
        ok = applyJobResults(*job, key, error);

    const std::shared_ptr<PluginControl> control = job->control.lock();
    const auto found = instances().find(key);
    // A new instance may sit under the old key by now; comparing the control keeps this job's
    // outcome off it.
    instance = found != instances().end() && found->second.control == control ? &found->second : nullptr;
    if (!instance) {
        ok = false;
        error = kInstanceChanged;
    } else {
        if (kind != QLatin1String("duplicateState"))
            instance->error = ok ? QString() : error;
        if (kind == QLatin1String("prepare") && !job->cancelled) {
            instance->disabled = job->preparedDisabled;
            instance->runSafety = job->preparedGuard;
            instance->inactiveRetryAllowed = job->preparedDisabled && job->awaitingRevalidation;
            if (ok && job->preparedGuard) {
                QString refusal;
                // applyPrepare has already put the plug-in into the graph by now. A refusal from
                // the guard turns the outcome into a failure, and the steps below then treat it as
                // one.
                if (!job->preparedGuard->markSucceeded(refusal)) {
                    instance->error = refusal;
                    error = refusal;
                    ok = false;
                }
            }
            if (ok && completionFlag(arguments, "scanReadiness"))
                clearRecovery(*instance);
            if (ok && job->preparedGuard && completionFlag(arguments, "retry")) {
                const QJsonObject targets = arguments.value(QStringLiteral("recoveryTargets")).toObject();
                for (auto target = targets.begin(); target != targets.end(); ++target) {
                    const auto copy = instances().find(target.key());
                    // The targets hold the number each copy had when the recovery was asked for.
                    // With {"runtime:42": 7} a copy that is number 9 by now is a newer one and is
                    // not marked.
                    if (copy != instances().end() && copy->second.originEffectId == key
                        && double(copy->second.instanceNumber) == target.value().toDouble())
                        copy->second.replayRequired = true;
                }
            }
        }
        if (automatic) {
            instance->automaticRecoveryPending = false;
            // Two attempts end the automatic tries as far as the status is concerned, which shows
            // none as queued above 1. A failed try jumps there directly, while a cancelled one
            // leaves the count alone in this branch.
            if (enableIntent && completionFlag(arguments, "retry")) {
                if (ok) {
                    clearRecovery(*instance);
                } else {
                    instance->automaticRecoveryQueuedAt = 0;
                    if (!job->cancelled)
                        instance->automaticRecoveryAttempts = 2;
                }
            } else if (ok) {
                if (completionFlag(arguments, "inactivePreparation")) {
                    instance->automaticRecoveryAttempts = std::max(0, instance->automaticRecoveryAttempts - 1);
                    instance->inactivePreparationDone = true;
                    instance->inactiveOwnerGeneration = routing.ownerGeneration;
                    instance->inactiveBindingRevision = routing.bindingRevision;
                    instance->inactiveSessionRevision = std::uint64_t(routing.sessionRevision);
                } else {
                    instance->softRecovery = completionFlag(arguments, "softRecovery");
                }
                instance->health.stableSince = 0;
                instance->health.lastAdvance = 0;
            } else if (job->cancelled) {
                // A cancelled try does not count against the plug-in: the attempt is given back,
                // never below 0, and the next try is queued for one second from now.
                instance->automaticRecoveryAttempts = std::max(0, instance->automaticRecoveryAttempts - 1);
                instance->automaticRecoveryQueuedAt = nowMs() + 1000;
            } else {
                instance->automaticRecoveryAttempts = 2;
            }
        }
        if (!ok && kind == QLatin1String("parameterRefresh") && control) {
            // Takes the highest of the three, so the known revision never falls: 5 known, 8 asked
            // and 7 in the result give 8. An unreadable request counts as 0.
            const std::uint64_t asked = parseDecimalId(arguments.value(QStringLiteral("parameterRevision"))).value_or(0);
            control->knownParameterRevision =
                std::max({control->knownParameterRevision, asked, parameterRevisionOf(job->result)});
        }
        if (!ok && !automatic && instance->plugin) {
            const HostedPlugin::Statistics statistics = instance->plugin->statistics();
            if (failedJobSilencesPlugin(kind, job->editorBound, statistics.status, statistics.faultReason, job->succeeded))
                instance->plugin->cancel();
        }
    }
    if (ok && enableIntent)
        job->replyClient = nullptr;
    m_runtime.finishPluginJob(job, ok, ok ? QString() : error);

    instance = nullptr;
    if (const auto again = instances().find(key); again != instances().end() && again->second.control == control)
        instance = &again->second;
    // An automatic recovery works on a control of its own with the former one set aside. Success
    // drops the former; failure puts it back, after which the instance no longer has this job's
    // control and the queue launch below is skipped.
    if (instance && automatic) {
        if (ok)
            instance->setAsideControl.reset();
        else if (instance->setAsideControl)
            instance->control = std::exchange(instance->setAsideControl, nullptr);
    }
    // A prepare held back without running its module leaves the stages dry, as its message says:
    // the graph applied while the job ran still holds them silent.
    if (instance && !ok && kind == QLatin1String("prepare") && pluginInstancePlaysDry(*instance)) {
        // A graph that cannot be applied keeps the running one, whose stages stay held.
        QString graphError;
        m_runtime.applySessionGraph(m_runtime.sessionDocument(), graphError);
        instance = nullptr;
        if (const auto again = instances().find(key); again != instances().end() && again->second.control == control)
            instance = &again->second;
    }
    // A reconfigured plug-in needs a resume job to follow; if that cannot be started the plug-in
    // is cancelled, so that it stays silent as the message says.
    if (instance && ok && kind == QLatin1String("reconfigure")
        && !dispatchPluginJob(*instance, QStringLiteral("resume"), QJsonObject())) {
        instance->error = kResumeBusy;
        if (instance->plugin)
            instance->plugin->cancel();
    }
    if (instance && instance->control == control && control)
        m_dispatch->launchQueuedPluginJob(*instance);
    const bool parameterKind = kind == QLatin1String("pluginParameter") || kind == QLatin1String("parameterRefresh");
    // Parameter jobs skip the publish here unless another job now holds the control; that is read
    // after the queued job had its chance to launch, so a control kept busy is still reported.
    if (!parameterKind || (control && control->currentJob))
        m_runtime.publishState(true);
}

// Called for a job that succeeded and was not cancelled; returns false with error set when the
// result cannot be kept. Kinds without a branch, such as "resume", have nothing to write and
// return true.
bool RuntimePluginControl::applyJobResults(PluginJob &job, const QString &key, QString &error)
{
    const QString &kind = job.kind;
    if (kind == QLatin1String("prepare"))
        return applyPrepare(job, key, error);
    if (kind == QLatin1String("pluginParameter") || kind == QLatin1String("parameterRefresh"))
        return applyParameters(job, key, error);
    if (kind == QLatin1String("pluginStateSave"))
        return applyStateSave(job, key, error);
    if (kind == QLatin1String("duplicateState"))
        return applyStateDuplicate(job, key, error);
    PluginInstance &instance = instances().at(key);
    if (kind == QLatin1String("pluginEditor")) {
        if (completionFlag(job.arguments, "open"))
            instance.sessionGeneration = m_sessionGeneration;
        instance.editorState = job.result;
        if (instance.control)
            instance.control->lastRefreshMs = nowMs();
        return true;
    }
    if (kind == QLatin1String("reconfigure"))
        return m_runtime.applySessionGraph(m_runtime.sessionDocument(), error);
    return true;
}

// Puts the prepared plug-in into the live instance first and applies the graph afterwards, because
// the build takes its plug-ins from the current instances. If the graph is refused, the saved
// copies are put back.
bool RuntimePluginControl::applyPrepare(PluginJob &job, const QString &key, QString &error)
{
    const bool automatic = completionFlag(job.arguments, "automatic");
    if (automatic) {
        const HostedPlugin::Statistics statistics =
            job.preparedPlugin ? job.preparedPlugin->statistics() : HostedPlugin::Statistics{};
        // An automatic candidate has to prove itself before anything is changed: a missing or held
        // guard, a fault code, no control channel or a status outside 1 to 3 refuses it.
        if (!job.preparedPlugin || !job.preparedGuard || job.preparedGuard->held() || isCompletionFault(statistics.faultReason)
            || !statistics.controlAvailable || statistics.status < 1 || statistics.status > 3) {
            error = kCandidateInvalid;
            return false;
        }
    }
    QJsonObject values;
    if (!pluginParameterSnapshot(job.result, values, error))
        return false;
    const PluginInstanceMap saved = instances();
    const std::uint64_t generation = m_sessionGeneration;
    PluginInstance &instance = instances().at(key);
    QJsonObject document = m_runtime.sessionDocument();
    // Only the effect's own instance writes to the document; a sound-effect copy shares the
    // effect's entry there and would overwrite its values.
    const bool primary = instance.originEffectId.isEmpty() || instance.originEffectId == key;
    if (primary) {
        QJsonObject parameters = instance.parameters;
        parameters.insert(QStringLiteral("values"), values);
        if (parameters != instance.parameters) {
            const QJsonObject patch = buildEffectParameterPatch(document, key, parameters);
            if (!patch.isEmpty() && !session::applySessionOperation(document, QStringLiteral("effect.update"), patch, error))
                return false;
            // Kept equal to the document, because makeInstances compares the two and would build a
            // fresh instance over the one just prepared.
            instance.parameters = parameters;
        }
    }
    // The new number makes parameter targets and editor identities taken from the earlier plug-in
    // stop matching.
    if (automatic)
        instance.instanceNumber = ++operationCounter;
    instance.plugin = job.preparedPlugin;
    instance.sessionGeneration.reset();
    instance.editorState = job.result;
    instance.info = job.result;
    instance.faulted = false;
    std::shared_ptr<PluginRetirementState> oldRetirement;
    if (instance.control) {
        instance.control->plugin = job.preparedPlugin;
        oldRetirement = std::exchange(instance.control->retirement, job.retirement);
    }
    const bool changed = document != m_runtime.sessionDocument();
    if (!m_runtime.applySessionGraph(document, error)) {
        // If the session generation moved during the call, the map already belongs to another
        // session, and writing the saved one over it would bring old instances back.
        if (m_sessionGeneration == generation) {
            instances() = saved;
            const auto restored = instances().find(key);
            // The saved map holds pointers to the same PluginControl objects, so restoring it does
            // not undo what was written through them; plug-in and retirement are set back by hand.
            // An automatic job needs none of this, since completeJob swaps the whole control back.
            if (!automatic && restored != instances().end() && restored->second.control) {
                restored->second.control->plugin = restored->second.plugin;
                restored->second.control->retirement = oldRetirement;
            }
        }
        return false;
    }
    if (changed)
        m_runtime.scheduleSceneSave();
    return true;
}

bool RuntimePluginControl::applyParameters(PluginJob &job, const QString &key, QString &error)
{
    QJsonObject values;
    const QJsonValue selection = job.kind == QLatin1String("pluginParameter")
        ? job.arguments.value(QStringLiteral("parameter"))
        : QJsonValue(QJsonValue::Undefined);
    if (!pluginParameterSnapshot(job.result, values, error, selection))
        return false;
    PluginInstance &instance = instances().at(key);
    const QJsonObject previous = m_runtime.sessionDocument();
    QJsonObject document = previous;
    QJsonObject parameters = instance.parameters;
    const bool primary = instance.originEffectId.isEmpty() || instance.originEffectId == key;
    if (primary && parameters.value(QStringLiteral("values")).toObject() != values) {
        parameters.insert(QStringLiteral("values"), values);
        const QJsonObject patch = buildEffectParameterPatch(document, key, parameters);
        if (!patch.isEmpty() && !session::applySessionOperation(document, QStringLiteral("effect.update"), patch, error))
            return false;
    }
    instance.parameters = parameters;
    instance.editorState = job.result;
    instance.info = job.result;
    // The values come from the plug-in itself, so the document is committed without applying a
    // graph. Only a pluginParameter job adds an undo step; a refresh just records what the plug-in
    // reported.
    if (document != previous) {
        m_runtime.commitLiveDocument(document);
        if (job.kind == QLatin1String("pluginParameter"))
            m_runtime.pushSessionUndo(previous);
        m_runtime.scheduleSceneSave();
    }
    return true;
}

bool RuntimePluginControl::applyStateSave(PluginJob &job, const QString &key, QString &error)
{
    PluginInstance &instance = instances().at(key);
    // A save tied to a closed editor commits only the state of the plug-in and editor it was taken
    // from, unchanged since: no restart, no parameter change, no editor opened again meanwhile.
    if (job.editorBound
        && (!capturedStateStillCurrent(job, instance.plugin, true)
            || !editorIdentityMatches(job.arguments.value(QStringLiteral("expectedEditor")), instance.instanceNumber,
                                      m_sessionGeneration, instance.editorState)
            || instance.editorState.value(QStringLiteral("editorOpen")) != QJsonValue(false))) {
        error = kSaveChanged;
        return false;
    }
    QJsonObject values;
    if (!pluginParameterSnapshot(job.result, values, error))
        return false;
    // A copy by value, since applySessionGraph below may replace the map and leave the instance
    // reference dangling; the way back goes through a new lookup.
    const PluginInstance saved = instance;
    QJsonObject parameters = instance.parameters;
    parameters.insert(QStringLiteral("state"), job.stateValue);
    const std::uint64_t tail = instance.plugin ? instance.plugin->tailFrames() : std::uint64_t(job.tailFrames);
    parameters.insert(QStringLiteral("latencyFrames"),
                      double(instance.plugin ? instance.plugin->latencyFrames() : std::uint32_t(job.latencyFrames)));
    parameters.insert(QStringLiteral("tailFrames"), double(std::min<std::uint64_t>(tail, 2147483647u)));
    parameters.insert(QStringLiteral("values"), values);
    const QJsonObject previous = m_runtime.sessionDocument();
    QJsonObject document = previous;
    const QJsonObject patch = buildEffectParameterPatch(document, key, parameters);
    // Unlike in applyPrepare and applyParameters, an empty patch is a failure here, as there is no
    // effect to save into. It leaves error empty, hence the text below.
    if (patch.isEmpty() || !session::applySessionOperation(document, QStringLiteral("effect.update"), patch, error)) {
        if (error.isEmpty())
            error = QStringLiteral("VST3 实例不存在");
        return false;
    }
    instance.parameters = parameters;
    instance.editorState = job.result;
    instance.info = job.result;
    if (job.editorBound) {
        // The editor is closed and the plug-in unchanged: the document takes the state as it plays.
        if (document != previous)
            m_runtime.commitLiveDocument(document);
    } else if (!m_runtime.applySessionGraph(document, error)) {
        if (const auto found = instances().find(key); found != instances().end())
            found->second = saved;
        return false;
    }
    // Reached only after the document was taken, so a failed save leaves no undo step behind.
    m_runtime.pushSessionUndo(previous);
    m_runtime.scheduleSceneSave();
    return true;
}

} // namespace zolv::engine
