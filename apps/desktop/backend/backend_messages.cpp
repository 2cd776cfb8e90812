// Backend: framing of the engine's lines, acknowledgements and state pushes.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/wire/operation_classes.h"
#include "apps/desktop/backend/wire/wire_values.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

namespace zolv::desktop {

// The error is set after the abort, since the disconnect handling may set a message of its own
// that would replace this one.
void Backend::abortForOversizedMessage()
{
    m_readBuffer.clear();
    m_socket.abort();
    setError(tr("引擎消息超过大小限制。"));
}

// Each pass reads one chunk and handles every complete line in the buffer; an unfinished tail
// stays for the next read. The number of passes is bounded, and any rest is left to a later turn
// of the event loop.
void Backend::handleEngineMessages()
{
    m_messageHandlerScheduled = false;
    // Handling a line can end or replace the connection. The number is compared again after such
    // steps, so that lines of the old connection are not applied to the new one.
    const quint64 generation = m_connectionGeneration;
    for (int pass = 0; pass < kReadPassesPerTurn; ++pass) {
        if (m_connectionGeneration != generation)
            return;
        if (m_socket.bytesAvailable() > 0)
            m_readBuffer.append(m_socket.read(kReadChunkBytes));
        qsizetype lineEnd = m_readBuffer.indexOf('\n');
        while (lineEnd >= 0) {
            if (m_connectionGeneration != generation)
                return;
            if (lineEnd > kMaxLineBytes) {
                abortForOversizedMessage();
                return;
            }
            const QByteArray line = m_readBuffer.left(lineEnd);
            // The line leaves the buffer before it is handled, so a nested call does not find it
            // again.
            m_readBuffer.remove(0, lineEnd + 1);
            if (const std::optional<QJsonObject> read = m_lineReader.read(line)) {
                const QJsonObject &message = *read;
                const QJsonValue type = message.value(QStringLiteral("type"));
                if (type == QJsonValue(QStringLiteral("state")))
                    handleStatePush(message);
                else if (type == QJsonValue(QStringLiteral("ack")))
                    handleAcknowledgement(message);
            }
            if (m_connectionGeneration != generation)
                return;
            lineEnd = m_readBuffer.indexOf('\n');
        }
        // Without a newline the rest could grow without bound. Once it exceeds the limit, the line
        // it belongs to is too long however it ends.
        if (m_readBuffer.size() > kMaxLineBytes) {
            abortForOversizedMessage();
            return;
        }
        if (m_socket.bytesAvailable() <= 0)
            return;
    }
    // Let the event loop run between large bursts.
    if (!m_messageHandlerScheduled) {
        // The flag allows only one queued call at a time; it is cleared on entry so that the next
        // burst can queue another.
        m_messageHandlerScheduled = true;
        QTimer::singleShot(0, this, &Backend::handleEngineMessages);
    }
}

namespace {

// Converts a member for QML, reusing the variant already held when its JSON value is unchanged.
QVariant memberVariant(const QString &key, const QJsonValue &value, const QJsonObject &lastDocument, const QVariantMap &held)
{
    const auto last = lastDocument.constFind(key);
    const auto kept = held.constFind(key);
    // The kept variant is valid only if the previous document held the same value under this key.
    // A key that is new or changed is converted afresh.
    if (last != lastDocument.constEnd() && last.value() == value && kept != held.constEnd())
        return kept.value();
    return value.toVariant();
}

} // namespace

// Takes in a push in stages: safety and protocol checks, then the stored state, then the steps
// that depend on it. The safety block is examined before the revision, so this happens even for a
// push that turns out to be old.
void Backend::handleStatePush(const QJsonObject &message)
{
    quint64 revision = 0;
    if (!readWholeNumber(message.value(QStringLiteral("revision")), &revision))
        return;
    const QJsonObject document = message.value(QStringLiteral("state")).toObject();
    bool malformed = false;
    if (!acceptAudioSafety(document, &malformed)) {
        if (malformed)
            onMalformedAudioSafety();
        return;
    }
    const double protocolVersion = document.value(QStringLiteral("protocolVersion")).toDouble(0);
    // A missing or non-numeric version reads as 0 and is refused here as well.
    if (protocolVersion != 1 && protocolVersion != 2) {
        setError(tr("引擎协议不兼容。"));
        m_socket.abort();
        return;
    }
    // Revisions must rise: at 7, another 7 is dropped and 8 is taken. A new connection starts at
    // 0, so its first push needs at least 1.
    if (revision <= m_stateRevision)
        return;
    const bool firstOfConnection = !m_identityBound;
    if (firstOfConnection) {
        const QJsonObject safety = document.value(QStringLiteral("audioSafety")).toObject();
        m_boundEngineInstance = safety.value(QStringLiteral("engineInstance")).toString();
        m_boundOwnerGeneration = safety.value(QStringLiteral("ownerGeneration")).toString();
    }
    m_stateRevision = revision;
    if (document.value(QStringLiteral("session")) != m_lastStateDocument.value(QStringLiteral("session")))
        bumpEditEpoch();
    // Compared with the state still held from the previous push, so an error that the engine keeps
    // repeating is reported once and does not return after being cleared.
    const QString engineError = document.value(QStringLiteral("error")).toString();
    if (!engineError.isEmpty() && engineError != m_engineState.value(QStringLiteral("error")).toString())
        setError(engineError);
    bool catalogChanged = firstOfConnection;
    for (const char *key : {"devices", "sessionBindings", "sourceBindings"}) {
        const QString name = QLatin1String(key);
        catalogChanged = catalogChanged || document.value(name) != m_lastStateDocument.value(name);
    }
    if (catalogChanged)
        ++m_catalogRevision;

    QVariantMap state;
    // Must run before m_lastStateDocument and m_engineState are replaced below, because both still
    // have to describe the previous push for a variant to be reused.
    for (auto it = document.constBegin(); it != document.constEnd(); ++it)
        state.insert(it.key(), memberVariant(it.key(), it.value(), m_lastStateDocument, m_engineState));
    m_lastStateDocument = document;
    m_runtimeHistory.recordRuntimeSample(m_runtimeClock.elapsed(), document);
    m_engineState = state;
    m_shownState = m_engineState;
    m_stateReady = true;
    m_identityBound = true;

    pruneOptimisticToggles();
    resolvePendingAudioRequest();
    if (audioPending())
        discardPendingValues(true);
    else
        reapplyUnconfirmedValues();
    // The awaited revision itself is not enough; with 11 awaited, the wait ends at 12.
    if (m_awaitingNewerState && m_stateRevision > m_awaitedRevision)
        m_awaitingNewerState = false;
    const QJsonValue sources = document.value(QStringLiteral("externalSources"));
    if (sources.isObject()) {
        const QVariantMap map = m_engineState.value(QStringLiteral("externalSources")).toMap();
        if (map != m_externalSources) {
            m_externalSources = map;
            emit externalSourcesChanged();
        }
    }
    // The following steps can send commands or emit signals, and either may drop the connection.
    // The check after each keeps the rest from working on a connection that is gone.
    const quint64 generation = m_connectionGeneration;
    updatePluginState(document);
    if (m_connectionGeneration != generation)
        return;
    reconcileEffectAnalysis();
    if (m_connectionGeneration != generation)
        return;
    publishState();
    if (m_connectionGeneration != generation)
        return;
    completePresetCapture();
    if (m_connectionGeneration != generation)
        return;
    // Runs once per connection, on the first accepted state that allows audio changes; until then
    // the flag stays set. It is cleared before the commands go out, so a nested push does not
    // request the lists again.
    if (m_refreshListsOnState && audioMutationsEnabled()) {
        m_refreshListsOnState = false;
        command(QStringLiteral("devices"));
        command(QStringLiteral("externalSources"));
        if (m_connectionGeneration == generation)
            prepareAvailableEffects();
        if (m_connectionGeneration != generation)
            return;
    }
    resolvePendingEffectPlay();
}

void Backend::handleAcknowledgement(const QJsonObject &message)
{
    quint64 id = 0;
    if (!readWholeNumber(message.value(QStringLiteral("id")), &id))
        return;
    // An answer that arrives after its command timed out or was failed finds no entry and has no
    // effect.
    if (!m_pendingCommands.contains(id) || !m_commandIdentities.contains(id))
        return;
    // An answer with the wrong identity leaves the command pending, so the right answer or the
    // deadline can still settle it.
    if (!acknowledgementMatchesIdentity(id, message))
        return;
    const quint64 generation = m_connectionGeneration;
    // The default is deliberately a different number, so an id without a recorded generation
    // counts as belonging to another connection.
    const bool sameConnection = m_commandGenerations.value(id, generation + 1) == generation;
    m_commandIdentities.remove(id);
    m_commandGenerations.remove(id);
    const QString op = m_pendingCommands.take(id).op;
    m_resyncCommandIds.remove(id);
    const bool superseded = m_supersededCommandIds.remove(id);
    const quint64 sentRevision = m_trackedRevisions.take(id);

    bool ok = false;
    QString error;
    // Read before the calls below, which may take the id out of the set.
    const bool continuousSet = m_inFlightContinuousSets.contains(id);
    if (sameConnection) {
        ok = message.value(QStringLiteral("ok")).toBool(false);
        error = message.value(QStringLiteral("error")).toString();
        // May change both ok and error, so the code below uses these variables and not the members
        // of the message.
        onAudioRequestAck(id, message, &ok, &error);
    } else {
        error = QStringLiteral("Discarded confirmation from an older connection.");
        m_inFlightContinuousSets.remove(id);
        if (m_pendingAudioRequest.commandId == id)
            m_pendingAudioRequest = PendingAudioRequest();
    }
    quint64 committedRevision = 0;
    const bool revisionCounts = readWholeNumber(message.value(QStringLiteral("committedRevision")), &committedRevision);
    if (sameConnection && !superseded) {
        if (!ok) {
            setError(error);
        } else {
            if (isTrackedOperation(op)) {
                // If revision 12 was committed while 10 is held, 11 is awaited and the push of 12
                // ends the wait. The maximum keeps an earlier, longer wait from being shortened.
                if (revisionCounts && committedRevision > m_stateRevision) {
                    m_awaitingNewerState = true;
                    m_awaitedRevision = std::max(m_awaitedRevision, committedRevision - 1);
                } else if (!revisionCounts && m_stateRevision <= sentRevision) {
                    m_awaitingNewerState = true;
                    m_awaitedRevision = std::max(m_awaitedRevision, sentRevision);
                }
            }
            // Success normally clears the shown error. These operations and continuous sets leave
            // it standing, as does any success while an audio request is still pending.
            if (op != QLatin1String("start") && op != QLatin1String("audioRecover") && op != QLatin1String("effectPrepare")
                && !continuousSet && !audioPending())
                setError(QString());
            // The notice of a waiting play goes once its own preparation was taken in.
            if (op == QLatin1String("effectPrepare") && m_pendingEffectPlay.cueId >= 0 && id == m_pendingEffectPlay.prepareCommandId
                && m_error == tr("正在准备音效，完成后将播放本次选择"))
                setError(QString());
            const QJsonValue sources = message.value(QStringLiteral("sources"));
            if (sources.isObject()) {
                m_externalSources = sources.toObject().toVariantMap();
                emit externalSourcesChanged();
            }
        }
    }
    onToggleAck(id, message, ok);
    QVariantMap result = message.toVariantMap();
    // The final verdict overwrites the engine's own members, so receivers see the same outcome in
    // the map as in the signal's arguments.
    result.insert(QStringLiteral("ok"), ok);
    result.insert(QStringLiteral("error"), error);
    emit commandFinished(id, op, ok, error, result);
    if (m_connectionGeneration == generation && (isTrackedOperation(op) || isAudioControlOperation(op)))
        publishState();
}

} // namespace zolv::desktop
