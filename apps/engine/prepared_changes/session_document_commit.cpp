// The end of a prepared session change: on success the prepared instances are installed and the
// candidate document applied; on any failure the configuration in force stays. Either way the
// transaction and the capture are dropped and the held request is answered exactly once, after a
// forced state push, and only on the connection that asked.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/prepared_changes/prepared_change_marks.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/state_save/state_save_state.h"

#include <utility>

namespace zolv::engine {

// The state push can lead back into code that ends the change, so callers in the middle of one
// compare prepared.capture again afterwards.
void Runtime::finishPluginJob(const std::shared_ptr<PluginJob> &job, bool succeeded, const QString &message)
{
    m_seams.plugins->finishPluginJob(job, succeeded, message);
    publishState(false);
}

// The other kinds of pending reply are tried first and the first taker wins. For a prepared change
// the number must match the capture in progress; an answer for a change that is already over
// returns false. Once attached, the recorded generation makes the later runs watch this
// connection.
bool Runtime::attachPendingPluginReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id, quint64 generation)
{
    if (attachWorkspaceImportReply(reply, socket, id) || holdPluginJobReply(reply, socket, id, generation)
        || holdDeferredBindingReply(reply, socket, id, generation) || holdRoutingWriteReply(reply, socket, id, generation))
        return true;
    const std::shared_ptr<PluginCapture> &capture = preparedState().capture;
    const QJsonValue number = reply.value(QStringLiteral("pendingPluginCapture"));
    if (!capture || !number.isDouble() || number.toDouble() != double(capture->number))
        return false;
    capture->requester = socket;
    capture->requestId = id;
    capture->ownerGeneration = generation;
    capture->faultEpoch = faultEpoch();
    return true;
}

// Each end of a prepared change comes through here, and may do so again from inside itself. The
// order is: cancel jobs, check the instances, install and apply, drop the change, push state,
// reply.
void Runtime::commitSessionDocument(bool success, const QString &message)
{
    PreparedChangeState &prepared = preparedState();
    const std::shared_ptr<PluginCapture> capture = prepared.capture;
    if (!capture || !isPreparedChangeKind(capture->kind))
        return;
    // An end that arrives while the graph is being applied must not tear the change down under the
    // outer call. It is only noted, the first message wins, and the outer call picks it up after
    // the application.
    if (capture->applying) {
        if (!capture->endedWhileApplying)
            capture->endedWhileApplying = message;
        return;
    }
    m_timers.pluginCapturePoll.stop();
    QString error = message;
    bool ok = success;
    bool replyAllowed = true;
    // Generation 0 means that no connection is attached, and the check does not apply. Otherwise a
    // vanished or different client, or a new owner generation, turns even a success into a failure
    // that is not answered.
    if (capture->ownerGeneration != 0
        && (!capture->requester || capture->requester.data() != connectedControlClient()
            || capture->ownerGeneration != m_routing.ownerGeneration)) {
        error = QStringLiteral("音源转移期间控制连接已失效，未应用结果");
        ok = false;
        replyAllowed = false;
    }
    capture->activeJob.reset();

    if (prepared.transaction) {
        // Taken out of the transaction first, so that a nested call finds no jobs to finish again.
        // Each job is marked cancelled before it is reported as failed.
        const std::map<QString, std::shared_ptr<PluginJob>> jobs = std::exchange(prepared.transaction->jobs, {});
        for (const auto &[id, job] : jobs) {
            job->cancelled = true;
            finishPluginJob(job, false, error);
            if (prepared.capture != capture)
                return;
        }
    }

    PluginInstanceMap &live = m_sessionGraph->pluginInstances;
    bool committed = false;
    if (ok && prepared.transaction) {
        // All instances are checked before the first one is installed; a single one that is not
        // ready leaves the live map as it was.
        for (const auto &[id, instance] : prepared.transaction->instances) {
            if (!isPreparedInstanceReady(instance)) {
                error = QStringLiteral("准备完成的插件在提交前失去就绪状态，原配置与麦克风静音保持不变：") + id;
                ok = false;
                break;
            }
        }
    }
    if (ok && prepared.transaction) {
        const PendingPluginTransaction &change = *prepared.transaction;
        // The map is copied before the inserts. If the application does not commit, putting the
        // copy back restores the replaced instances and drops the added ones.
        const PluginInstanceMap snapshot = live;
        const QJsonObject previous = m_routing.sessionDocument;
        // Installed before the application, so that applySessionGraph finds the new plug-ins under
        // their ids.
        for (const auto &[id, instance] : change.instances)
            live.insert_or_assign(id, instance);
        const bool privacy = capture->kind == QLatin1String("micPrivacyRecover");
        // Two counters are remembered, since the return value alone cannot tell whether the
        // document came into force or whether audio was stopped in between.
        const std::uint64_t commits = m_sessionGraph->documentCommits;
        const std::uint64_t audioStops = stateSaves().audioStopGeneration;
        capture->applying = true;
        const bool applied = applySessionGraph(capture->document, error, false, true,
                                               capture->kind == QLatin1String("sourceTransfer"), change.mixKeys, false,
                                               change.useMixKeys);
        capture->applying = false;
        // A document in force, also one whose application failed after its commit, runs the new
        // instances and is undoable: the graph already plays it.
        committed = m_sessionGraph->documentCommits != commits;
        if (committed) {
            pushSessionUndo(previous);
            scheduleSceneSave();
        }
        // An end during the application fails the change; the reply names the application's own
        // failure when there is one.
        const std::optional<QString> ended = std::exchange(capture->endedWhileApplying, std::nullopt);
        if (ended && error.isEmpty())
            error = *ended;
        bool completed = applied && !ended;
        // The follow-up step runs only after an application that succeeded without being ended
        // meanwhile. Its failure makes the reply a failure, but a committed document stays in
        // force.
        if (completed && capture->kind == QLatin1String("sessionRemoval"))
            completed = applyPanelSceneSettings(error);
        else if (completed && privacy)
            completed = applyMicUnmute(error);
        if (prepared.capture != capture)
            return;
        ok = completed;
        // An audio stop meanwhile has closed every instance: none comes back.
        if (!committed && stateSaves().audioStopGeneration == audioStops)
            m_sessionGraph->pluginInstances = snapshot;
    }

    prepared.transaction.reset();
    prepared.capture.reset();
    for (auto &[id, instance] : m_sessionGraph->pluginInstances)
        m_seams.plugins->admitPluginEditorJob(instance);

    // Three outcomes are told apart: success, failure with the old configuration kept, and failure
    // after the new document came into force.
    QJsonObject body = makeResult(ok, error);
    if (!ok && committed)
        body = failureInForce(error);
    if (ok) {
        body.insert(QStringLiteral("schemaVersion"), 5);
        body.insert(QStringLiteral("sessionRevision"), double(m_routing.sessionRevision));
        body.insert(QStringLiteral("document"), m_routing.sessionDocument);
        m_errorText = QString();
    } else {
        m_errorText = error;
    }
    publishState(true);
    // Read after the forced push, so the reply carries the state revision as it stands then.
    body.insert(QStringLiteral("committedRevision"), double(m_control.stateRevision));
    // Kept for prepareSessionChange, which returns it when the change ended in its first run. No
    // requester is attached at that point, so nothing is sent below and the request still gets one
    // answer.
    capture->reply = body;
    if (replyAllowed && capture->requester)
        sendControlMessage(capture->requester, controlLine(makeAck(body, capture->requestId, capture->ownerGeneration,
                                                                    capture->faultEpoch)));
}

} // namespace zolv::engine
