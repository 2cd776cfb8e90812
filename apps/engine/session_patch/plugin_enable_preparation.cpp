// Switching a hosted plug-in back on whose worker is no longer usable: a "prepare" job makes a new
// worker first and the enable waits for it; switching it off again meanwhile withdraws the job.
// Once the job has ended, the held request is answered: a successful job issues the enable again,
// which then no longer waits here.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/session_graph/document_effects.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/session_patch/plugin_toggle_readiness.h"
#include "core/session/document/session_operations.h"

#include <algorithm>
#include <utility>

namespace zolv::engine {

namespace {

// Doubles as the marker of an enable job: the arguments of such a job hold the whole original
// request under this key, and answerFinishedPluginEnables rebuilds the edit from it.
const QString kEnableIntent = QStringLiteral("enableIntent");
const QString kNotPrepared = QStringLiteral("插件隔离验证未提交，保持关闭");
constexpr std::int32_t kAttemptsAfterRefusedPreparation = 2;
constexpr int kEnableHistoryInvalidated = 10;

bool isEnableIntentJob(const std::shared_ptr<PluginJob> &job)
{
    return job && job->arguments.value(kEnableIntent).isObject();
}

} // namespace

// An empty optional means that nothing has to be prepared and applySessionPatch carries on with
// the edit; an object is the finished reply to the request, either a refusal or the number of the
// job it now waits for.
std::optional<QJsonObject> Runtime::prepareSessionPluginEnable(const QJsonObject &args)
{
    const QString id = args.value(QStringLiteral("id")).toString();
    const QJsonValue enabled = args.value(QStringLiteral("patch")).toObject().value(QStringLiteral("enabled"));
    PluginInstanceMap &instances = m_sessionGraph->pluginInstances;
    const auto found = instances.find(id);
    PluginInstance *instance = found == instances.end() ? nullptr : &found->second;
    // Only marks the job. It runs to its end, and answerFinishedPluginEnables then treats it as
    // failed even if it succeeded. The switch-off itself goes on as an ordinary patch, because the
    // test below returns an empty optional for it.
    if (instance && instance->control && isEnableIntentJob(instance->control->currentJob) && enabled == QJsonValue(false))
        instance->control->currentJob->cancelled = true;

    // Read from the session document in force, not from the edit, so "enabled" being false here
    // means a real change from off to on. An unknown id gives an empty object, which fails the
    // type test.
    const QJsonObject effect = findEffectById(m_routing.sessionDocument, id).value_or(QJsonObject{});
    if (enabled != QJsonValue(true) || effect.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("vst3"))
        || effect.value(QStringLiteral("enabled")) != QJsonValue(false) || !instance
        || !isPluginInstanceUnavailable(*instance))
        return std::nullopt;
    // A job already running or queued would be lost from view when the control is set aside below,
    // so a second enable is refused until the first has been answered.
    if (m_seams.plugins->hasPendingJobs() || instance->automaticRecoveryPending
        || (instance->control && (instance->control->currentJob || instance->control->queuedJob)))
        return makeResult(false, QStringLiteral("插件控制正在准备，请稍后重新开启"));

    // Stays set until answerFinishedPluginEnables clears it. Meanwhile isReadyForEnableSwitch
    // turns the instance down and another enable gets the refusal above.
    instance->automaticRecoveryPending = true;
    instance->automaticRecoveryQueuedAt = 0;
    // The job gets a fresh control and worker; the old control comes back should it fail.
    instance->setAsideControl = std::exchange(instance->control, nullptr);
    HostedPlugin::Statistics statistics;
    statistics.controlAvailable = true;
    if (instance->plugin)
        statistics = instance->plugin->statistics();
    // The owner and routing numbers are compared again when the job has ended. They travel as text
    // because a JSON number is a double and holds whole numbers exactly only up to 2^53.
    const QJsonObject jobArguments{
        {QStringLiteral("automatic"), true},
        {QStringLiteral("retry"), true},
        {QStringLiteral("softRecovery"), allowsSoftRecovery(*instance, statistics)},
        {QStringLiteral("startupRecovery"), !liveAudioRunning()},
        {kEnableIntent, args},
        {QStringLiteral("recoveryOwner"), QString::number(m_routing.ownerGeneration)},
        {QStringLiteral("recoveryRouting"), QString::number(m_routing.bindingRevision)},
        {QStringLiteral("recoveryRevision"), QString::number(m_routing.sessionRevision)},
        {QStringLiteral("automaticCapture"),
         instance->plugin && statistics.status == kEnableHistoryInvalidated && statistics.controlAvailable},
    };
    // An accepted dispatch must also have left a current job, since the held enable is tied to
    // that job. Otherwise everything set above is rolled back and the old control returns.
    if (!m_seams.plugins->dispatchPluginJob(*instance, QStringLiteral("prepare"), jobArguments)
        || !instance->control || !instance->control->currentJob) {
        instance->control = std::exchange(instance->setAsideControl, nullptr);
        instance->automaticRecoveryPending = false;
        instance->automaticRecoveryAttempts = kAttemptsAfterRefusedPreparation;
        return makeResult(false, kNotPrepared);
    }
    const std::shared_ptr<PluginJob> job = instance->control->currentJob;
    HeldPluginEnable held;
    held.job = job;
    held.instanceId = id;
    m_heldPluginEnables.push_back(std::move(held));
    publishState(true);
    // "ok" here means accepted, not switched on. No request is attached to the held entry yet;
    // holdPluginJobReply finds the entry by this number and attaches it.
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pendingPluginJob"), double(job->number)}};
}

// True means that the acknowledgement is owed later and must not be sent now. A reply without a
// numeric "pendingPluginJob" gives false and is answered at once.
bool Runtime::holdPluginJobReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id, quint64 generation)
{
    const QJsonValue number = reply.value(QStringLiteral("pendingPluginJob"));
    if (!number.isDouble())
        return false;
    for (HeldPluginEnable &held : m_heldPluginEnables) {
        // The reply carried the job number as a double, so both sides are compared as doubles. An
        // entry with a non-zero generation already has its request and is passed over.
        if (double(held.job->number) != number.toDouble() || held.ownerGeneration != 0)
            continue;
        // The QPointer turns null when the socket is destroyed, so a client that has gone is
        // skipped when the job ends.
        held.requester = socket;
        held.requestId = id;
        held.ownerGeneration = generation;
        held.faultEpoch = faultEpoch();
        return true;
    }
    return m_seams.plugins->attachPendingReply(reply, socket, id, generation, faultEpoch());
}

void Runtime::answerFinishedPluginEnables()
{
    // Ended jobs are first moved to this list and answered afterwards. The answers apply whole
    // session patches, and the loop over a local list does not depend on what those do to
    // m_heldPluginEnables.
    HeldPluginEnables finished;
    // A job the plug-in control has not completed yet has not handed its plug-in over.
    const std::vector<std::shared_ptr<PluginJob>> pending = m_seams.plugins->pluginJobs();
    std::erase_if(m_heldPluginEnables, [&](const HeldPluginEnable &held) {
        if (!held.job->finished.load(std::memory_order_acquire)
            || std::find(pending.begin(), pending.end(), held.job) != pending.end())
            return false;
        finished.push_back(held);
        return true;
    });
    for (const HeldPluginEnable &held : finished) {
        const PluginJob &job = *held.job;
        // A job prepared for another connection or another routing is not carried out.
        const bool current = job.arguments.value(QStringLiteral("recoveryOwner"))
                == QJsonValue(QString::number(m_routing.ownerGeneration))
            && job.arguments.value(QStringLiteral("recoveryRouting"))
                == QJsonValue(QString::number(m_routing.bindingRevision));
        const bool succeeded = job.succeeded && !job.cancelled && current;
        // Looked up again by id, because the instance may have been removed while the job ran. The
        // request is still answered in that case.
        if (const auto instance = m_sessionGraph->pluginInstances.find(held.instanceId);
            instance != m_sessionGraph->pluginInstances.end()) {
            PluginInstance &record = instance->second;
            // The pending flag and the set-aside control must both be cleared before the patch
            // below, because isReadyForEnableSwitch refuses an instance that has either.
            record.automaticRecoveryPending = false;
            std::shared_ptr<PluginControl> setAside = std::exchange(record.setAsideControl, nullptr);
            // After a failure the old control returns, unless the new one still has a current job,
            // which would lose its control by the swap. After a success the old control is let go
            // at the end of this block.
            if (!succeeded && setAside && (!record.control || !record.control->currentJob))
                record.control = std::move(setAside);
        }

        QJsonObject reply = makeResult(false, job.error.isEmpty() || succeeded ? kNotPrepared : job.error);
        if (succeeded) {
            QJsonObject request = job.arguments.value(kEnableIntent).toObject();
            QJsonObject operation = request;
            operation.remove(QStringLiteral("action"));
            // The edit is applied to the document as it is now, so changes made while the job ran
            // are kept. If it no longer applies, its error text becomes the answer.
            QJsonObject candidate = m_routing.sessionDocument;
            QString error;
            if (session::applySessionOperation(candidate, QStringLiteral("effect.update"), operation, error)) {
                // Without this mark applySessionPatch would call prepareSessionPluginEnable again
                // and could start another job for the same request.
                request.insert(QStringLiteral("preparedPluginEnable"), true);
                reply = applySessionPatch(candidate, request, QStringLiteral("sessionRemoval"));
            } else {
                reply = makeResult(false, error);
            }
        }
        // The enable has been carried out by now even if nobody waits for it; only the answer is
        // dropped.
        if (held.ownerGeneration == 0 || !held.requester)
            continue;
        // A change that now waits for plug-in states answers the same request once it ends.
        if (attachPendingPluginReply(reply, held.requester, held.requestId, held.ownerGeneration))
            continue;
        if (held.requester.data() == connectedControlClient() && held.ownerGeneration == m_routing.ownerGeneration)
            sendControlMessage(held.requester, controlLine(makeAck(reply, held.requestId, held.ownerGeneration,
                                                                   held.faultEpoch)));
    }
}

} // namespace zolv::engine
