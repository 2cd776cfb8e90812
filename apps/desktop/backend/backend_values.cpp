// Backend: single and continuous settings values, optimistic toggles and the discard of pending values.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/wire/plain_variant.h"
#include "apps/desktop/backend/wire/wire_values.h"

#include <QDateTime>

namespace zolv::desktop {

namespace {

const QString kPreviewMutedPath = QStringLiteral("previewSelection.muted");

} // namespace

void Backend::bumpEditEpoch()
{
    ++m_editEpoch;
    // A newer operation supersedes a file being imported; an export goes on.
    if (m_presetFileJob.import && m_presetFileJob.cancel)
        m_presetFileJob.cancel->exchange(true);
}

// Drops everything shown ahead of the engine's confirmation: the shown state is the engine state
// plus local values, and this resets it to the engine state alone.
void Backend::showEngineState()
{
    m_shownState = m_engineState;
    publishState();
}

// True when local values can be neither sent nor confirmed. The flush and the reply handler then
// discard them rather than keep them for later.
bool Backend::valuesUntrusted() const
{
    return m_exiting || !connected() || !m_stateReady || audioPending();
}

bool Backend::setValue(const QString &path, const QVariant &value)
{
    if (!requireAudioMutation(true))
        return false;
    // An older continuous value for the same path is forgotten first; otherwise the next flush
    // could send it after this one and undo the new value.
    m_pendingContinuousValues.remove(path);
    m_unconfirmedContinuousValues.remove(path);
    command(QStringLiteral("set"), {{QStringLiteral("path"), path}, {QStringLiteral("value"), value}});
    return true;
}

// A continuous value lives in up to three maps: pending until it is sent, in flight under its
// command id until it is answered, and unconfirmed from the edit until the answer to the newest
// value. The shown state takes the value at once, ahead of the engine.
bool Backend::setContinuousValue(const QString &path, const QVariant &value)
{
    if (!requireAudioMutation(true))
        return false;
    bumpEditEpoch();
    const QVariant plain = toPlainVariant(value);
    const QStringList segments = path.split(QLatin1Char('.'));
    // Splitting leaves an empty segment for an empty path or a doubled dot, so "monitor..gain" is
    // not continuous. "monitor.gain" is, while "outputMuted" goes through setValue as a single
    // command.
    const bool continuousPath = !segments.contains(QString())
        && (segments.front() == QLatin1String("monitor") || segments.front() == QLatin1String("live"));
    if (!continuousPath || plain.metaType() == QMetaType::fromType<bool>())
        return setValue(path, plain), true;
    // The limit counts different paths, not edits: when the map is full, a path that is already
    // waiting can still take a new value.
    if (m_pendingContinuousValues.size() >= kMaxContinuousPaths && !m_pendingContinuousValues.contains(path)) {
        setError(tr("参数更新过多，请稍后重试"));
        return true;
    }
    // Inserting replaces the waiting value, so edits to 0.1, 0.2 and 0.3 between two flushes send
    // only 0.3.
    m_pendingContinuousValues.insert(path, plain);
    m_unconfirmedContinuousValues.insert(path, plain);
    setNestedValue(m_shownState, segments, plain);
    publishState();
    // A running timer is left alone. Restarting it on each edit would let a steady drag put off
    // the flush for as long as it lasts.
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
    return true;
}

// Sends at most one value per path at a time. A path whose last set is unanswered, or that finds
// the command table full, stays pending for a later flush.
void Backend::flushContinuousValues()
{
    if (valuesUntrusted()) {
        discardPendingValues(true);
        showEngineState();
        return;
    }
    // The loop walks a copy of the keys because command() may lead to changes in the map. That is
    // also why each path is checked again before use.
    const QStringList paths = m_pendingContinuousValues.keys();
    for (const QString &path : paths) {
        bool inFlight = false;
        for (const ContinuousSet &set : std::as_const(m_inFlightContinuousSets))
            inFlight = inFlight || set.path == path;
        if (inFlight || m_pendingCommands.size() >= kPendingLimit || !m_pendingContinuousValues.contains(path))
            continue;
        const QVariant value = m_pendingContinuousValues.value(path);
        const quint64 id = command(QStringLiteral("set"), {{QStringLiteral("path"), path}, {QStringLiteral("value"), value}});
        // Sending can itself end the connection or change the audio state, so the trust check is
        // repeated before the value is booked as in flight.
        if (valuesUntrusted()) {
            discardPendingValues(true);
            showEngineState();
            return;
        }
        // Only a command that is really waiting for an answer moves the value on. In any other
        // case it stays pending and the timer below tries again.
        if (id != 0 && m_pendingCommands.contains(id)) {
            m_pendingContinuousValues.remove(path);
            m_inFlightContinuousSets.insert(id, {path, value});
        }
    }
    if (!m_pendingContinuousValues.isEmpty())
        m_flushTimer.start();
}

void Backend::onContinuousSetFinished(quint64 id, const QString &, bool ok, const QString &error, const QVariantMap &)
{
    if (!m_inFlightContinuousSets.contains(id))
        return;
    if (valuesUntrusted()) {
        discardPendingValues(true);
        showEngineState();
        return;
    }
    const ContinuousSet finished = m_inFlightContinuousSets.take(id);
    // An answer counts only if nothing newer exists for the path, either waiting or in flight with
    // a higher id. If 0.4 is answered while 0.6 is waiting, the answer changes nothing on screen
    // and 0.6 stays unconfirmed, even when 0.4 was refused.
    bool newer = m_pendingContinuousValues.contains(finished.path);
    for (auto it = m_inFlightContinuousSets.cbegin(); it != m_inFlightContinuousSets.cend(); ++it)
        newer = newer || (it.value().path == finished.path && it.key() > id);
    if (!newer) {
        m_unconfirmedContinuousValues.remove(finished.path);
        if (!ok) {
            // The refused value has already left the unconfirmed map, so rebuilding from the
            // engine state takes this path back to the engine's value, while edits on other paths
            // are laid over it again.
            m_shownState = m_engineState;
            reapplyUnconfirmedValues();
            setError(error);
            publishState();
        }
    }
    if (!m_pendingContinuousValues.isEmpty() && !m_flushTimer.isActive())
        m_flushTimer.start();
}

void Backend::reapplyUnconfirmedValues()
{
    if (valuesUntrusted())
        return;
    // These values go on top of a fresh copy of the engine state, so a control being dragged does
    // not jump back until its value is confirmed.
    for (auto it = m_unconfirmedContinuousValues.cbegin(); it != m_unconfirmedContinuousValues.cend(); ++it)
        setNestedValue(m_shownState, it.key().split(QLatin1Char('.')), it.value());
}

// Forgets all local edits without touching the shown state; callers in this file follow it with
// showEngineState to take the values off the screen.
void Backend::discardPendingValues(bool full)
{
    for (PendingPluginParameter &pending : m_pendingPluginParameters)
        pending.queue.clear();
    m_flushTimer.stop();
    m_pendingContinuousValues.clear();
    m_unconfirmedContinuousValues.clear();
    for (auto it = m_inFlightContinuousSets.cbegin(); it != m_inFlightContinuousSets.cend(); ++it) {
        // The commands are already sent and cannot be recalled, so their ids are marked as
        // superseded and their tracked revisions dropped.
        if (m_pendingCommands.contains(it.key())) {
            m_supersededCommandIds.insert(it.key());
            m_trackedRevisions.remove(it.key());
        }
    }
    m_inFlightContinuousSets.clear();
    Q_UNUSED(full); // the sound board's preparation records join here once they exist
    bumpEditEpoch();
    dropPresetCapture(tr("当前音频状态尚未就绪。请停止音频或等待确认；不会自动重试。"));
}

// Removes toggles whose assumed value is no longer needed or can no longer be relied on, after
// which the engine's own value shows through.
void Backend::pruneOptimisticToggles()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const bool untrusted = !connected() || !m_stateReady || audioPending();
    const QVariantMap safety = audioSafety();
    for (auto it = m_optimisticToggles.begin(); it != m_optimisticToggles.end();) {
        const OptimisticToggle &toggle = it.value();
        const qint64 limit = m_resyncCommandIds.contains(toggle.commandId) ? kResyncToggleLimitMs : kToggleLimitMs;
        const bool expired = untrusted || toggle.connectionGeneration != m_connectionGeneration || now - toggle.timestampMs > limit;
        bool changed = expired;
        // A toggle holds only for the audio state it was made in. If any of these markers differs
        // from the copy taken with the toggle, it is dropped even when its time is not up.
        for (const char *key : {"engineInstance", "ownerGeneration", "generation", "gateToken", "faultEpoch"})
            changed = changed || safety.value(QLatin1String(key)) != toggle.audioSafety.value(QLatin1String(key));
        // With a committed revision of 12 the toggle waits for state 12. Without one, a toggle
        // sent at revision 7 waits for at least 8, the first state that can contain it.
        const quint64 requiredRevision = toggle.committedRevision != 0 ? toggle.committedRevision : toggle.sentStateRevision + 1;
        const bool stateValue = it.key() == kPreviewMutedPath
            ? m_engineState.value(QStringLiteral("previewSelection")).toMap().value(QStringLiteral("muted")).toBool()
            : m_engineState.value(it.key()).toBool();
        // When the committed revision is known, reaching it is enough, and the engine's value wins
        // even if it differs. When it is unknown, the toggle also waits until the engine reports
        // the wanted value, or until the time limit ends it.
        const bool stays = !changed
            && (!toggle.acknowledged || m_stateRevision < requiredRevision
                || (toggle.committedRevision == 0 && stateValue != toggle.value));
        if (stays)
            ++it;
        else
            it = m_optimisticToggles.erase(it);
    }
}

void Backend::onToggleAck(quint64 id, const QJsonObject &ack, bool ok)
{
    for (auto it = m_optimisticToggles.begin(); it != m_optimisticToggles.end(); ++it) {
        if (it.value().commandId != id)
            continue;
        // A refused toggle goes at once, so the next read gives the engine's value again.
        if (!ok) {
            m_optimisticToggles.erase(it);
            return;
        }
        it.value().acknowledged = true;
        // The time limit starts afresh with the acknowledgement, giving the matching state its own
        // full wait.
        it.value().timestampMs = QDateTime::currentMSecsSinceEpoch();
        quint64 committed = 0;
        // An absent or unreadable revision becomes 0, which pruneOptimisticToggles takes as "not
        // known".
        it.value().committedRevision = readWholeNumber(ack.value(QStringLiteral("committedRevision")), &committed) ? committed : 0;
        break;
    }
    pruneOptimisticToggles();
}

// The value a user should see and the one the next click inverts. With the engine still at false
// and a toggle to true recorded, this gives true, so a quick second click asks for false instead
// of repeating the first.
bool Backend::effectiveToggle(const QString &path)
{
    pruneOptimisticToggles();
    const auto toggle = m_optimisticToggles.constFind(path);
    if (toggle != m_optimisticToggles.cend())
        return toggle->value;
    if (path == kPreviewMutedPath)
        return m_engineState.value(QStringLiteral("previewSelection")).toMap().value(QStringLiteral("muted")).toBool();
    return m_engineState.value(path).toBool();
}

void Backend::toggleOutputMute()
{
    // During a user panic the button resumes the audio instead of changing the mute setting.
    if (audioSafety().value(QStringLiteral("userPanic")).toBool())
        resume();
    else
        setValue(QStringLiteral("outputMuted"), !effectiveToggle(QStringLiteral("outputMuted")));
}

void Backend::toggleMicMute()
{
    setValue(QStringLiteral("micMuted"), !effectiveToggle(QStringLiteral("micMuted")));
}

void Backend::togglePreviewMute()
{
    // The wanted end value is sent, not a request to flip, so the result does not depend on what
    // the engine holds when the command arrives.
    command(QStringLiteral("previewMute"), {{QStringLiteral("muted"), !effectiveToggle(kPreviewMutedPath)}});
}

} // namespace zolv::desktop
