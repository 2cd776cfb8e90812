// Backend: command submission, pending commands and their deadlines.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/wire/operation_classes.h"
#include "apps/desktop/backend/wire/plain_variant.h"
#include "apps/desktop/backend/wire/wire_values.h"

#include <QDateTime>
#include <QJsonDocument>

namespace zolv::desktop {

namespace {

// The request line: the writer sorts the members by key, so the line always reads args,
// engineInstance, id, op, ownerGeneration.
QByteArray requestLine(quint64 id, const QString &op, const QVariantMap &args, const QString &engineInstance,
                       const QString &ownerGeneration)
{
    // The engine instance and owner generation travel inside each line, so a command names the
    // engine and owner it was written for. The id goes out as a double, which is why command()
    // stops the counter at kMaxWholeNumber.
    const QJsonObject request{
        {QStringLiteral("args"), QJsonObject::fromVariantMap(toPlainVariant(args).toMap())},
        {QStringLiteral("engineInstance"), engineInstance},
        {QStringLiteral("id"), double(id)},
        {QStringLiteral("op"), op},
        {QStringLiteral("ownerGeneration"), ownerGeneration},
    };
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // in the line and marks its end.
    return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

// Picks the commands whose lost answer costs the whole connection: command() records their ids,
// deadlineOf() grants them the long deadline, and checkCommandTimeouts() aborts the socket when
// one of them expires.
bool Backend::isResyncCommand(const QString &op, const QVariantMap &args) const
{
    static const QStringList resyncOperations{QStringLiteral("sessionEdit"), QStringLiteral("sessionCommit"),
                                              QStringLiteral("sessionUndo"), QStringLiteral("sessionRedo"),
                                              QStringLiteral("effectAB"),    QStringLiteral("effectProposal"),
                                              QStringLiteral("scene"),       QStringLiteral("sceneReset"),
                                              QStringLiteral("workspaceImport")};
    if (resyncOperations.contains(op))
        return true;
    const QJsonObject json = QJsonObject::fromVariantMap(args);
    // Only an exact unmute of the microphone counts. {path: "micMuted", value: false} matches,
    // while value true, a value of 0 or a third member does not, because the JSON comparison
    // respects types.
    if (op == QLatin1String("set"))
        return json.size() == 2 && json.value(QStringLiteral("path")) == QJsonValue(QStringLiteral("micMuted"))
            && json.contains(QStringLiteral("value")) && json.value(QStringLiteral("value")) == QJsonValue(false);
    // A version that is missing or sent as the string "5" reads as 0 here and does not match.
    if (op == QLatin1String("preset"))
        return json.value(QStringLiteral("version")).toDouble() == 5.0;
    return false;
}

qint64 Backend::deadlineOf(quint64 id, const QString &op) const
{
    // The condition groups as (resync or long) ? long : normal. The resync mark is looked up by id
    // because it depended on the arguments, which are not kept with the pending command.
    return m_resyncCommandIds.contains(id) || isLongOperation(op) ? kLongCommandDeadlineMs : kCommandDeadlineMs;
}

// Returns the id that commandFinished will later carry, or 0 when the command was refused. The
// checks run in a fixed order, and some of them act before a later one refuses, so a result of 0
// does not mean that nothing changed locally.
quint64 Backend::command(const QString &op, const QVariantMap &args)
{
    // During the update hand-over only its own shutdown goes out.
    if (m_updatePhase != 0 && !(m_sendingUpdateShutdown && op == QLatin1String("shutdown")))
        return 0;
    // Created here, never sent: its id comes from the same counter and its answer after the save.
    if (op == QLatin1String("presetCreate"))
        return createPreset(args);
    // The local effect of a stop stands even when the command is refused below.
    if (isAudioStopOperation(op)) {
        if (op == QLatin1String("shutdown"))
            m_pendingAudioRequest = PendingAudioRequest();
        discardPendingValues(true);
        emit audioStopRequested();
        showEngineState();
    }
    if (audioPending() && !isAlwaysAllowedOperation(op)) {
        setError(tr("音频准备或清理尚未完成，命令未发送。"));
        return 0;
    }
    // Without a bound identity the line could not name its engine, so even always allowed
    // operations wait for the first state push. Once the identity is bound, only m_stateReady
    // holds back the others. A closed connection passes through here and gets its own message
    // below.
    if (connected()
        && (m_boundEngineInstance.isEmpty() || m_boundOwnerGeneration.isEmpty() || (!m_stateReady && !isAlwaysAllowedOperation(op)))) {
        setError(tr("正在等待当前连接的音频安全状态。"));
        return 0;
    }
    // The epoch moves before the connection and limit checks, so it advances even if one of those
    // refuses the command.
    if (isEpochOperation(op))
        bumpEditEpoch();
    if (!checkAudioCommand(op, args))
        return 0;
    if (isValueDroppingOperation(op)) {
        discardPendingValues(op != QLatin1String("effectStop"));
        showEngineState();
    }
    if (!connected()) {
        setError(tr("音频引擎未连接，命令未发送。"));
        return 0;
    }
    if (!admitMicrophoneUse(op))
        return 0;
    releaseEffectPlaysFor(op, args);
    // Both limits are compared with the same total of pending commands; reserve operations have no
    // separate count.
    const int limit = isReserveOperation(op) ? kReservePendingLimit : kPendingLimit;
    if (isAudioStopOperation(op)) {
        // A repeated stop joins the one already waiting: no second line is written and the caller
        // gets the earlier id. This comes before the limit check, so a full list cannot refuse a
        // stop that is already on its way.
        for (auto it = m_pendingCommands.cbegin(); it != m_pendingCommands.cend(); ++it) {
            if (it.value().op == op)
                return it.key();
        }
    }
    if (m_pendingCommands.size() >= limit) {
        setError(tr("待处理的引擎命令过多。"));
        return 0;
    }
    // Ids are not reused, since an old answer could then settle a new command. m_exiting is set
    // before the abort because the disconnect handling restarts the reconnect timer when it is
    // false.
    if (m_nextCommandId > kMaxWholeNumber) {
        m_exiting = true;
        m_reconnectTimer.stop();
        m_socket.abort();
        setError(tr("命令标识已耗尽，请重启应用。"));
        return 0;
    }
    const quint64 id = m_nextCommandId++;

    // All bookkeeping is in place before the line is written. handleAcknowledgement() ignores an
    // id that lacks either its pending entry or its identity.
    m_pendingCommands.insert(id, {op, commandClockMs()});
    if (isResyncCommand(op, args))
        m_resyncCommandIds.insert(id);
    m_commandGenerations.insert(id, m_connectionGeneration);
    m_commandIdentities.insert(id, {m_boundEngineInstance, m_boundOwnerGeneration, currentFaultEpoch()});
    // Remembers which state was known at sending. When the answer names no committed revision, the
    // handler uses this to decide whether a newer state must still arrive.
    if (isTrackedOperation(op))
        m_trackedRevisions.insert(id, m_stateRevision);

    if (isAudioControlOperation(op)) {
        // Records the connection, identity, fault epoch, generation and gate token as they stood
        // at sending, so that later answers and states can be judged against that moment. A new
        // audio request replaces the one held before.
        PendingAudioRequest request;
        request.commandId = id;
        request.connectionGeneration = m_connectionGeneration;
        request.sentStateRevision = m_stateRevision;
        request.engineInstance = m_boundEngineInstance;
        request.ownerGeneration = m_boundOwnerGeneration;
        request.faultEpoch = currentFaultEpoch();
        request.sentGeneration = heldAudioSafety().value(QStringLiteral("generation")).toString();
        request.sentGateToken = heldAudioSafety().value(QStringLiteral("gateToken")).toString();
        request.op = op;
        m_pendingAudioRequest = request;
        discardPendingValues(true);
        // The shown state falls back to what the engine last reported, so values shown ahead of
        // their confirmation disappear.
        m_shownState = m_engineState;
        m_pendingAudioRequest.sentErrorCount = m_errorCount;
    }

    const QByteArray line = requestLine(id, op, args, m_boundEngineInstance, m_boundOwnerGeneration);
    // A line cut short would run into whatever is written next and break the framing, so the
    // connection is given up rather than just this command.
    if (m_socket.write(line) < line.size()) {
        setError(tr("无法发送引擎命令。"));
        m_socket.abort();
        return 0;
    }

    const QVariantMap plainArgs = toPlainVariant(args).toMap();
    QString togglePath;
    QVariant toggleValue;
    if (op == QLatin1String("set")) {
        const QString path = plainArgs.value(QStringLiteral("path")).toString();
        if (path == QLatin1String("outputMuted") || path == QLatin1String("micMuted")) {
            togglePath = path;
            toggleValue = plainArgs.value(QStringLiteral("value"));
        }
    } else if (op == QLatin1String("previewMute")) {
        togglePath = QStringLiteral("previewSelection.muted");
        toggleValue = plainArgs.value(QStringLiteral("muted"));
    } else if (op == QLatin1String("previewSelect")) {
        m_optimisticToggles.remove(QStringLiteral("previewSelection.muted"));
    }
    // Only a real boolean is shown ahead of the answer; a number or string is still sent but
    // leaves no toggle. There is one entry per path, so a quick second press replaces the first
    // and carries the newer command id.
    if (!togglePath.isEmpty() && toggleValue.metaType() == QMetaType::fromType<bool>()) {
        OptimisticToggle toggle;
        toggle.commandId = id;
        toggle.connectionGeneration = m_connectionGeneration;
        toggle.sentStateRevision = m_stateRevision;
        toggle.timestampMs = QDateTime::currentMSecsSinceEpoch();
        toggle.value = toggleValue.toBool();
        toggle.audioSafety = audioSafety();
        m_optimisticToggles.insert(togglePath, toggle);
    }
    if (isTrackedOperation(op) || isAudioControlOperation(op))
        publishState();
    return id;
}

// Works in two steps: collect the expired ids, then settle them one by one. The signal emitted for
// each may lead to calls that change m_pendingCommands, which would invalidate an iterator still
// walking it.
void Backend::checkCommandTimeouts()
{
    pruneOptimisticToggles();
    const qint64 now = commandClockMs();
    const quint64 generationAtStart = m_connectionGeneration;
    QList<quint64> expired;
    for (auto it = m_pendingCommands.cbegin(); it != m_pendingCommands.cend(); ++it) {
        if (now - it.value().sentAtMs > deadlineOf(it.key(), it.value().op))
            expired.append(it.key());
    }
    bool resyncExpired = false;
    bool audioRequestExpired = false;
    const QString timeoutText = tr("引擎命令已超时，不会自动重新执行。");
    for (const quint64 id : std::as_const(expired)) {
        // A receiver of an earlier commandFinished may have caused this command to be settled
        // already; it must not be reported twice.
        if (!m_pendingCommands.contains(id))
            continue;
        const QString op = m_pendingCommands.take(id).op;
        // The removal stands on the left so that it runs for each id. With the flag first, a
        // second expired resync command would be skipped by the short circuit and its id left
        // behind.
        resyncExpired = m_resyncCommandIds.remove(id) || resyncExpired;
        for (auto it = m_optimisticToggles.begin(); it != m_optimisticToggles.end();) {
            if (it.value().commandId == id)
                it = m_optimisticToggles.erase(it);
            else
                ++it;
        }
        const bool superseded = m_supersededCommandIds.remove(id);
        m_commandGenerations.remove(id);
        m_commandIdentities.remove(id);
        const bool tracked = m_trackedRevisions.remove(id) > 0 || isTrackedOperation(op);
        if (m_pendingAudioRequest.commandId == id) {
            m_pendingAudioRequest.failed = true;
            audioRequestExpired = true;
        }
        if (!superseded) {
            // The command may or may not have taken effect, so a state newer than the present one
            // is awaited. At revision 10 the wait ends with 11 or later.
            if (tracked) {
                m_awaitingNewerState = true;
                m_awaitedRevision = m_stateRevision;
            }
            setError(timeoutText);
        }
        emit commandFinished(id, op, false, timeoutText, QVariantMap());
    }
    // The state that settles an audio request whose answer is lost may already be here.
    if (audioRequestExpired)
        resolvePendingAudioRequest();
    if (!expired.isEmpty())
        publishState();
    // If a receiver already brought about a new connection, that one is left alone; the lost
    // answer belonged to the connection before it.
    if (resyncExpired && m_connectionGeneration == generationAtStart)
        m_socket.abort();
    expirePresetCapture();
}

} // namespace zolv::desktop
