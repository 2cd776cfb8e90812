/*
 * Ends a takeover and gives the system output back. stop() has three ways: during preparation or a
 * busy lifecycle it only asks for an audio stop, with an active lease it mutes and releases at
 * once, and in the rollback state it retries the journals. restoreWindowsOutputAfterStop()
 * finishes the job once the audio is down. Both release paths part with the source before the
 * guardian lets go, then read the guardian's status, whose error text decides between off and
 * rollback. restoreOriginalGraph() uses up the snapshot and also serves a start that is abandoned
 * halfway.
 */
#include "apps/engine/system_route/system_route_takeover_flow.h"

#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/external_sources/system_source_choice.h"
#include "apps/engine/system_route/system_route_takeover_support.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/external/source_descriptor.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "core/audio/engine/reports/json_members.h"
#include "platform/host/system_wording.h"

#include <utility>

using zolv::platform::host::systemWording;

namespace zolv::engine {

namespace {

const QString kStopTakesNoArguments = QStringLiteral("停止系统接管不接受参数");
const QString kRollbackPrefix = systemWording(QStringLiteral("Windows 输出恢复尚未完成，恢复记录已保留："), QStringLiteral("系统输出恢复尚未完成，恢复记录已保留："));
// This text and the two below begin with a separator because they are appended to an earlier
// message.
const QString kSessionChangedMeanwhile = QStringLiteral("；准备期间会话已更改，保留当前图并取消旧接管请求");
const QString kGraphRestoreFailed = QStringLiteral("；原音频图恢复失败：");
const QString kCaptureRestoreFailed = QStringLiteral("；原采集恢复失败：");

} // namespace

// ---- Stop and restore --------------------------------------------------------------------------

void SystemRouteTakeoverFlow::dropSourceFromRunningSession()
{
    // The entry in the running session's retained table keeps the object until that session is
    // retired, off the main thread; only the takeover's own reference goes.
    m_source.reset();
}

QJsonObject SystemRouteTakeoverFlow::stopCommand(const QJsonObject &args)
{
    if (!args.isEmpty())
        return refusal(kStopTakesNoArguments);
    QString error;
    const bool ok = stop(true, error);
    return QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("error"), error}};
}

// True does not always mean that the route is back: during preparation it only says that the audio
// stop was requested, and the release follows from poll(). False comes with a text in error.
bool SystemRouteTakeoverFlow::stop(bool requeueApplications, QString &error)
{
    clearIsolation();
    // Read before the stopAudio() below, so it names the generation in which the stop was asked
    // for.
    m_spareSuppressionGeneration = std::int64_t(m_binding.audioStopGeneration());
    if ((m_guardian && m_guardian->isAcquiring()) || m_snapshot || m_binding.lifecycleBusy()) {
        m_binding.stopAudio();
        if (m_state == kStateRollback) {
            error = m_error;
            return false;
        }
        return true;
    }
    if (m_guardian && m_guardian->isLeaseActive()) {
        // The source is reset only after the engine has confirmed an empty slot; otherwise the
        // fault takes the audio down and the lease stays held.
        if (m_binding.engine() && !m_binding.setExternalCapture(kSystemSlot, nullptr, error)) {
            m_binding.latchAudioFault(error);
            return false;
        }
        if (m_source)
            m_source->reset();
        dropSourceFromRunningSession();
        // Muting comes before the release so that the outputs are silent while the route moves
        // back.
        if (!m_binding.engageEmergencyMute(error)) {
            m_binding.latchAudioFault(error);
            return false;
        }
        m_guardian->releaseBlocking();
        m_captureStartPending = false;
        // The release call gives no result of its own; an error text in the status is the only
        // sign that the output was not restored.
        const QString guardianError = m_guardian->status().value(QStringLiteral("error")).toString();
        if (!guardianError.isEmpty()) {
            error = kRollbackPrefix + guardianError;
            m_error = error;
            // With the lease gone and this state set, the next stop() ends up in
            // recoverRollback().
            m_state = kStateRollback;
            m_binding.setLastError(error);
            m_binding.publishState(true);
            return false;
        }
        // Clears the binding's last error only if it is this route's own text, and so has to run
        // before m_error is cleared.
        if (m_error == m_binding.lastError())
            m_binding.setLastError(QString());
        m_descriptor = {};
        m_state = kStateOff;
        m_error.clear();
        if (requeueApplications) {
            const QStringList keys = m_binding.applicationSelectionKeys();
            m_binding.setFastRecoverQueue(keys);
            if (!keys.isEmpty())
                m_binding.startFastRecoverTimer();
        }
        m_binding.publishState(true);
        return true;
    }
    // Nothing is held and nothing waits for recovery, so stopping again succeeds without effect.
    if (m_state != kStateRollback)
        return true;
    return recoverRollback(error);
}

// Recovers up to two journals, the local takeover's first. A failure leaves the rollback state in
// place, so another stop() can try again.
bool SystemRouteTakeoverFlow::recoverRollback(QString &error)
{
    // A new lease of the local takeover has already rolled its journal back; a journal another
    // guardian owns must not be touched.
    const bool localBusy = m_localGuardian && (m_localGuardian->isLeaseActive() || m_localGuardian->isAcquiring());
    if (m_localRollbackPending && !localBusy
        && !m_binding.guardians->recoverSystemRouteAtStart(localTakeoverJournalDirectory(), error)) {
        m_error = error;
        return false;
    }
    // Reads and clears the flag in one step, so the hook runs once. A failure above returns
    // earlier and keeps the flag; a later failure of the second journal does not repeat the first.
    if (std::exchange(m_localRollbackPending, false) && m_binding.localTakeoverRecovered)
        m_binding.localTakeoverRecovered();
    if (!m_binding.guardians->recoverSystemRouteAtStart(systemRouteJournalDirectory(), error)) {
        m_error = error;
        return false;
    }
    if (!m_error.isEmpty() && m_error == m_binding.lastError())
        m_binding.setLastError(QString());
    m_state = kStateOff;
    m_error.clear();
    m_descriptor = {};
    return true;
}

// Runs after the audio has stopped. It withdraws the source, releases the lease and puts the
// session back without restarting captures.
void SystemRouteTakeoverFlow::restoreWindowsOutputAfterStop()
{
    clearIsolation();
    if (ownershipFlags() == 0)
        return;
    m_binding.clearSavedSources();
    m_applicationRecoverPending = false;
    // A remaining descriptor or snapshot counts as held even when the lease is no longer active,
    // so a release that failed before is attempted again.
    const bool held = m_guardian && (leaseHeldOrAcquiring() || !m_descriptor.isEmpty() || m_snapshot);
    if (!held) {
        if (m_binding.releaseLocalTakeover)
            m_binding.releaseLocalTakeover();
        return;
    }
    if (m_source) {
        // The engine may still hold the source until the stop retires it: it only stops rendering.
        m_source->withdrawAdmission();
        dropSourceFromRunningSession();
    }
    m_guardian->releaseBlocking();
    m_captureStartPending = false;
    QString graphError;
    // False because the audio is down: the stored session is replaced, but no graph is applied to
    // an engine and no capture is started.
    restoreOriginalGraph(graphError, false);
    if (!graphError.isEmpty()) {
        m_error += graphError;
        m_state = kStateError;
    }
    const QString guardianError = m_guardian->status().value(QStringLiteral("error")).toString();
    if (!guardianError.isEmpty()) {
        // Replaces the earlier text, including a graph error, since the unfinished output recovery
        // is what stop() has to act on. The descriptor is kept on this path.
        m_error = kRollbackPrefix + guardianError;
        m_state = kStateRollback;
        m_binding.setLastError(m_error);
        return;
    }
    m_descriptor = {};
    // An error that caused the stop keeps its state, so the reason stays visible after the route
    // is back.
    if (m_error.isEmpty())
        m_state = kStateOff;
    if (m_binding.releaseLocalTakeover)
        m_binding.releaseLocalTakeover();
}

// Appends its failures to error rather than overwriting it. withCaptures asks for the old captures
// too, which needs an engine and running audio.
void SystemRouteTakeoverFlow::restoreOriginalGraph(QString &error, bool withCaptures)
{
    if (!m_snapshot)
        return;
    // Taken out at once, so the snapshot is used at most one time, whichever way this returns.
    SystemRouteSnapshot snapshot = std::move(*m_snapshot);
    m_snapshot.reset();
    // Someone has edited the session since: with revision 5 noted and 6 now, putting the old graph
    // back would discard that edit.
    if (snapshot.sessionRevision != m_binding.sessionRevision()) {
        error += kSessionChangedMeanwhile;
        return;
    }
    const bool running = withCaptures && m_binding.engine() && m_binding.audioStarted();
    bool restored = true;
    if (running) {
        QString failure;
        if (!m_binding.applySessionGraph(snapshot.session, failure)) {
            error += kGraphRestoreFailed + failure;
            restored = false;
        }
    } else {
        m_binding.replaceSession(snapshot.session);
    }
    m_binding.stopFastRecoverTimer();
    QStringList queue;
    if (restored) {
        // Sources no longer selected are left out: with A, B and C noted and only A and C
        // selected, the queue becomes A, C. After a failed restore it stays empty.
        const QStringList selected = m_binding.applicationSelectionKeys();
        for (const QString &id : snapshot.recoverSourceIds)
            if (selected.contains(id))
                queue.append(id);
    }
    m_binding.setFastRecoverQueue(queue);
    if (!restored || !running || m_binding.emergencyLatched() || ownershipFlags() != 0)
        return;
    if (!queue.isEmpty())
        m_binding.startFastRecoverTimer();
    // Only captures that start() really detached are started again. The system capture follows
    // only if the application capture came back and the engine is still there.
    if (snapshot.capturesDetached
        && restoreOriginalCapture(error, *m_binding.applicationSource(), snapshot.applicationSourceDescriptor,
                                  kApplicationSlot)
        && m_binding.engine())
        restoreOriginalCapture(error, *m_binding.systemSource(), snapshot.systemSourceDescriptor, kSystemSlot);
}

bool SystemRouteTakeoverFlow::restoreOriginalCapture(QString &error, ExternalMusic &source,
                                                     const QJsonObject &descriptor, std::uint32_t slot)
{
    // An empty descriptor means that there was no capture to bring back, which counts as success.
    if (descriptor.isEmpty())
        return true;
    QString failure;
    if (m_binding.startSource(source, descriptor, m_binding.mixOutputEndpointIds(), routeEndpointId(), failure)
        && m_binding.setExternalCapture(slot, &source, failure))
        return true;
    error += kCaptureRestoreFailed + failure;
    m_binding.latchAudioFault(failure);
    return false;
}

} // namespace zolv::engine
