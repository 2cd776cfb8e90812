/*
 * Moves a system sound takeover forward by one step per poll() and records the result in m_state,
 * m_error and m_hint. With neither a lease nor a snapshot, poll() only looks after the plain copy
 * of the system playback; with a snapshot it waits for the guardian to admit the lease. Once the
 * lease is active, the steps run in a fixed order: guardian health, audio running, session graph,
 * pause, capture start, capture health. A step that returns false ends the round, so a later step
 * can rely on what the earlier ones established. Failures either latch an audio fault through
 * fail() or ask for a stop through stopAudioWith(), and the lease itself is released on the stop
 * path.
 */
#include "apps/engine/system_route/system_route_takeover_flow.h"

#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/external_sources/system_source_choice.h"
#include "apps/engine/system_route/system_route_takeover_support.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/ownership/ownership_word.h"
#include "core/audio/engine/reports/json_members.h"
#include "platform/host/system_wording.h"

#include <algorithm>

using zolv::platform::host::systemWording;

namespace zolv::engine {

namespace {

const QString kPreparationVoid = QStringLiteral("系统接管准备期间控制或设备已改变，音频已保持停止；请重新明确启动");
const QString kGuardianGone =
    systemWording(QStringLiteral("系统声音接管已中断或被 Windows 设置更改，Zolv 已停止；请检查输出后重新启动接管"),
                  QStringLiteral("系统声音接管已中断或被系统设置更改，Zolv 已停止；请检查输出后重新启动接管"));
const QString kRouteChanged = QStringLiteral("系统音频路由已改变，保留配置等待输出");
const QString kRetentionEnded = QStringLiteral("系统采集安全保留已结束，请重新启动接管");
const QString kIsolationUnconfirmed = QStringLiteral("系统音频输入的隔离连接未确认，音频已停止");
const QString kCaptureStopped = systemWording(QStringLiteral("系统声音采集已停止，Zolv 已恢复原 Windows 输出；请重新选择系统输入"),
                  QStringLiteral("系统声音采集已停止，Zolv 已恢复原系统输出；请重新选择系统输入"));

// Ownership flags that void a prepared takeover: latched, stop hold, advance hold, client reset,
// reserved.
constexpr std::uint8_t kVoidingOwnershipFlags = ownership::kLatched | ownership::kStopHold | ownership::kAdvanceHold
    | ownership::kClientResetMark | ownership::kReserved;

bool signalHeard(const ExternalCaptureFacts &facts)
{
    // One figure above zero is enough, so silent frames count too: receivedFrames 480 with
    // nonZeroFrames 0 and inputPeak 0 gives true.
    return facts.nonZeroFrames > 0 || facts.receivedFrames > 0 || facts.inputPeak > 0;
}

} // namespace

// ---- Poll --------------------------------------------------------------------------------------

void SystemRouteTakeoverFlow::clearIsolation()
{
    // Callers do not check for a source first; m_source is null once a stop has dropped it.
    if (m_source)
        m_source->originalPlaybackIsolated.store(false);
}

// Besides showing the rollback state, this arms m_localRollbackPending, which makes
// recoverRollback() recover the local takeover's journal before the system route's.
void SystemRouteTakeoverFlow::markRollbackRequired(const QString &text)
{
    m_error = text;
    m_state = kStateRollback;
    m_localRollbackPending = true;
}

// The isolation mark is withdrawn before the fault is latched, so the source no longer claims
// isolated playback when the binding reacts. The lease is not released here.
void SystemRouteTakeoverFlow::fail(const QString &text)
{
    m_error = text;
    m_state = kStateError;
    clearIsolation();
    m_binding.latchAudioFault(text);
}

// Writes the same text to m_error and to the binding's last error; stop() and recoverRollback()
// compare the two to know that the last error is theirs to clear. It is set after stopAudio(), so
// this text is the one that stands.
void SystemRouteTakeoverFlow::stopAudioWith(const QString &text)
{
    m_error = text;
    m_state = kStateError;
    m_binding.stopAudio();
    m_binding.setLastError(text);
}

// Needs m_snapshot to be set. Compares the present engine, audio session, generations and
// revisions with those noted by start(); a single difference, a voiding flag or a saturated
// ownership word makes the preparation void.
bool SystemRouteTakeoverFlow::preparationVoid() const
{
    const SystemRouteSnapshot &snapshot = *m_snapshot;
    const std::shared_ptr<AudioSessionLease> session = m_binding.runningSession();
    const WasapiAudio *engine = m_binding.engine();
    const std::uint64_t word = m_binding.ownershipWord();
    return !m_binding.audioStarted() || !engine || !session || engine != snapshot.engine
        || session != snapshot.audioSession.lock() || m_binding.controlGeneration() != snapshot.controlGeneration
        || m_binding.audioStopGeneration() != snapshot.audioGeneration
        || m_binding.sessionRevision() != snapshot.sessionRevision
        || m_binding.bindingRevision() != snapshot.bindingRevision || (ownership::flagsOf(word) & kVoidingOwnershipFlags) != 0
        || ownership::isSaturated(word);
}

// Follows the binding's own system source while no takeover exists. A running capture sets the
// state from the sends, a fresh start is given time, and a failed capture is taken out of its
// slot, reset and handed back with a time for the next try.
void SystemRouteTakeoverFlow::pollCopyOnly()
{
    ExternalMusic &source = *m_binding.systemSource();
    if (!sourceActive(source)) {
        // Released by the device choice (its source left the session) or stopped: the route no
        // longer copies the system, so an explicit system start is free to run.
        if (m_state == kStateStarting || m_state == kStateActive || m_state == kStateCapturingMuted)
            m_state = kStateOff;
        return;
    }
    QByteArray word;
    const ExternalCaptureFacts facts = captureFacts(source, word);
    const QLatin1StringView capture = facts.captureState;
    const bool starting = capture == QLatin1String("starting");
    // Some captures deliver frames while still reporting "starting"; these count as running, so
    // the start limit below cannot end them.
    if (capture == QLatin1String("capturing") || (starting && signalHeard(facts))) {
        m_state = stateBySends();
        m_error.clear();
        m_hint.clear();
        // Only non-zero frames are reported as a signal; a capture that delivers silence sets the
        // state but does not get this far.
        if (facts.nonZeroFrames > 0)
            m_binding.copyOnlySignal();
        return;
    }
    const std::int64_t now = m_binding.nowMs();
    // Past the limit a start falls through to the failure handling, because the next test lets
    // "starting" pass.
    if (starting && now - m_binding.copyOnlyStartedAtMs() < kCaptureStartLimitMs) {
        m_state = kStateStarting;
        return;
    }
    // Any other capture state is left alone until a later poll; only a timed-out start and these
    // three end states lead to a retry.
    if (!starting && capture != QLatin1String("error") && capture != QLatin1String("ended")
        && capture != QLatin1String("stopped"))
        return;
    // A start that timed out always counts; a capture that asked to be restarted comes back soon.
    const bool restart = !starting && facts.needsRestart;
    const int failures = m_binding.copyOnlyFailureCount() + (restart ? 0 : 1);
    // The wait doubles with each counted failure up to the cap. With 2 failures stored and a new
    // one that counts, failures is 3 and the wait is 8 times kFirstFailureRetryMs, provided
    // kLargestBackOffShift is at least 3. A requested restart uses its own fixed wait instead.
    const std::int64_t retryAt =
        now + (restart ? kRestartRetryMs : kFirstFailureRetryMs << std::min(failures, kLargestBackOffShift));
    QString error;
    if (m_binding.engine() && !m_binding.setExternalCapture(kSystemSlot, nullptr, error)) {
        // Not confirmed out of the slot: the engine thread may still render from it, so it is
        // neither reset nor retried here; the fault takes the audio down, which detaches it.
        m_binding.latchAudioFault(error);
        return;
    }
    m_state = kStateOff;
    m_error.clear();
    m_hint.clear();
    // Allowed only now that the slot is confirmed empty or no engine exists; resetting earlier
    // could pull the source from under the engine thread.
    source.reset();
    m_descriptor = {};
    // The second argument says whether this failure counts, in step with the 0 or 1 added above.
    m_binding.copyOnlyFailed(retryAt, !restart);
}

// Needs a snapshot and a guardian that holds or is acquiring the lease. Returns true only when the
// guardian admits the takeover, and poll() then carries on with the active lease in the same
// round.
bool SystemRouteTakeoverFlow::pollAcquisition()
{
    SystemRouteSnapshot &snapshot = *m_snapshot;
    if (m_binding.sessionRevision() != snapshot.sessionRevision || m_binding.bindingRevision() != snapshot.bindingRevision) {
        // An edit while the route is being acquired moves the snapshot along with it.
        QString error;
        // The edit may have changed the outputs of the mixes, so the chosen input is checked
        // against them again.
        if (!checkSystemSourceSelection(m_descriptor, m_binding.mixOutputEndpointIds(), error)) {
            fail(error);
            return false;
        }
        // Only the session and its two revisions follow the edit. The engine, audio session and
        // generations stay as start() noted them, so preparationVoid() still notices a stop or a
        // control change.
        snapshot.session = m_binding.session();
        snapshot.sessionRevision = m_binding.sessionRevision();
        snapshot.bindingRevision = m_binding.bindingRevision();
        m_applicationsMode = m_binding.externalCapturesInUse();
    }
    if (preparationVoid()) {
        stopAudioWith(kPreparationVoid);
        return false;
    }
    QString error;
    switch (m_guardian->exchange(error)) {
    case GuardianExchange::Pending:
        m_state = m_binding.emergencyLatched() ? kStateAcquiringPaused : kStateAcquiring;
        return false;
    case GuardianExchange::Failed:
        fail(error);
        return false;
    case GuardianExchange::Admitted:
        break;
    }
    // The session is copied out because the undo entry needs it after the snapshot is gone.
    // Without a snapshot, restoreOriginalGraph() does nothing, so from here on a stop keeps the
    // patched graph.
    const QJsonObject before = m_snapshot->session;
    m_snapshot.reset();
    m_binding.pushSessionUndo(before);
    m_binding.scheduleSceneSave();
    // Exactly one of the two flags is set: either the system capture is to be started or the
    // selected applications are to be recovered.
    m_captureStartPending = !m_applicationsMode;
    m_applicationRecoverPending = m_applicationsMode;
    if (m_binding.noteSystemSourceDevice)
        m_binding.noteSystemSourceDevice(m_descriptor.value(kDeviceIdKey).toString());
    m_state = m_binding.emergencyLatched() ? kStatePaused : kStateStarting;
    return true;
}

// Used while application captures are in use: the system source is let go and the applications are
// queued for recovery. Every path returns false, since nothing further is to run in that round.
bool SystemRouteTakeoverFlow::pollApplicationsMode()
{
    QString error;
    if (!m_binding.releaseSystemSource(error)) {
        clearIsolation();
        m_binding.latchAudioFault(error);
        return false;
    }
    if (m_binding.emergencyLatched() || ownershipFlags() != 0) {
        m_state = kStatePaused;
        return false;
    }
    // Runs once per admission. The flag is cleared even when no application is selected, and it
    // survives a pause because the check above returns first.
    if (m_applicationRecoverPending) {
        const QStringList keys = m_binding.applicationSelectionKeys();
        m_binding.setFastRecoverQueue(keys);
        if (!keys.isEmpty())
            m_binding.startFastRecoverTimer();
        m_applicationRecoverPending = false;
    }
    m_state = kStateActive;
    return false;
}

// Reached only when no external captures are in use. It first turns a finished applications mode
// into the system source, then makes sure that later session edits have left the route's graph
// intact.
bool SystemRouteTakeoverFlow::pollSessionGuard()
{
    if (m_applicationsMode) {
        if (m_binding.applicationCapturesPending() || !m_binding.applicationCaptureIds().isEmpty())
            return false;
        const QJsonObject current = m_binding.session();
        QJsonObject patched;
        QString error;
        // A session that cannot be patched yet is no fault: m_applicationsMode stays set, so the
        // next poll tries again while the hint explains the wait.
        if (!patchSystemSourceSession(current, patched, error)) {
            m_hint = error;
            m_state = kStateWaiting;
            return false;
        }
        if (patched != current && !m_binding.applySessionGraph(patched, error)) {
            clearIsolation();
            m_binding.latchAudioFault(error);
            return false;
        }
        m_applicationsMode = false;
        m_captureStartPending = true;
    }
    if (m_patchedRevision != m_binding.sessionRevision()) {
        const QJsonObject current = m_binding.session();
        QJsonObject patched;
        QString error;
        // Patching again is the test: if it changes nothing, the edit left the route alone. After
        // a patch at revision 12 and a harmless edit to 13, 13 is stored and the check rests until
        // the next edit.
        if (!patchSystemSourceSession(current, patched, error)) {
            fail(error);
            return false;
        }
        if (patched != current) {
            fail(kRouteChanged);
            return false;
        }
        m_patchedRevision = m_binding.sessionRevision();
    }
    return true;
}

// Returns true when nothing holds the audio back. Otherwise the source is detached first and reset
// second, because the engine may render from it for as long as it is in the slot.
bool SystemRouteTakeoverFlow::pollPaused()
{
    if (!m_binding.emergencyLatched() && ownershipFlags() == 0)
        return true;
    if (m_source && m_source->selected()) {
        QString error;
        if (!m_binding.engine() || !m_binding.setExternalCapture(kSystemSlot, nullptr, error)) {
            clearIsolation();
            m_binding.latchAudioFault(error);
            return false;
        }
        m_source->reset();
    }
    // Makes pollCaptureStart() start the capture afresh in the first round after the pause.
    m_captureStartPending = true;
    m_state = kStatePaused;
    return false;
}

bool SystemRouteTakeoverFlow::pollCaptureStart()
{
    if (!m_captureStartPending)
        return true;
    if (!m_binding.engine()) {
        m_binding.stopAudio();
        return false;
    }
    QString error;
    // The slot is emptied before the reset below, since it may still hold this very source from an
    // earlier start.
    if (!m_binding.setExternalCapture(kSystemSlot, nullptr, error)) {
        clearIsolation();
        m_binding.latchAudioFault(error);
        return false;
    }
    if (!m_source) {
        fail(kRetentionEnded);
        return false;
    }
    m_source->reset();
    m_binding.migrateSelectedApplicationRender();
    // The source must be started before it enters the slot; if either call fails, the whole start
    // fails.
    if (!m_binding.startSource(*m_source, m_descriptor, m_binding.mixOutputEndpointIds(), routeEndpointId(), error)
        || !m_binding.setExternalCapture(kSystemSlot, m_source.get(), error)) {
        fail(error);
        return false;
    }
    m_captureStartPending = false;
    // Restarts the clock that pollHealth() measures the start limit against; the time spent
    // acquiring the lease does not count.
    m_startedAtMs = m_binding.nowMs();
    m_state = kStateStarting;
    return true;
}

// A missing send reads as false, so the capture counts as muted unless "monitor" or "live" is
// explicitly true.
QString SystemRouteTakeoverFlow::stateBySends() const
{
    const QJsonObject &sends = m_sends.of(m_binding.session());
    return sends.value(QStringLiteral("monitor")).toBool() || sends.value(QStringLiteral("live")).toBool()
        ? kStateActive
        : kStateCapturingMuted;
}

void SystemRouteTakeoverFlow::pollHealth()
{
    // The takeover's own source is watched while it is active; otherwise the binding's system
    // source stands in.
    const bool ownActive = m_source && sourceActive(*m_source);
    const ExternalMusic &watched = ownActive ? *m_source : *m_binding.systemSource();
    QByteArray word;
    const ExternalCaptureFacts facts = captureFacts(watched, word);
    if (facts.captureState == QLatin1String("capturing")) {
        const QJsonObject guardian = m_guardian->status();
        const QString ingress =
            guardian.value(QStringLiteral("facts")).toObject().value(QStringLiteral("ingress")).toString();
        // Capturing alone is not enough: the source must also match the guardian's ingress, active
        // and healthy facts. Without an own source the match fails, and the audio is stopped.
        if (m_source && noteRouteMatch(*m_source, ingress.toStdU16String(), guardian.value(QStringLiteral("active")).toBool(),
                                       guardian.value(QStringLiteral("healthy")).toBool())) {
            m_state = stateBySends();
            return;
        }
        fail(kIsolationUnconfirmed);
        return;
    }
    // Isolation is withdrawn as soon as the capture is not running, even during a start that is
    // still within its time limit.
    clearIsolation();
    if (facts.captureState == QLatin1String("starting") && m_binding.nowMs() - m_startedAtMs < kCaptureStartLimitMs)
        return;
    const QString text = m_binding.sourceStatus(watched).value(QStringLiteral("error")).toString();
    fail(text.isEmpty() ? kCaptureStopped : text);
}

void SystemRouteTakeoverFlow::poll()
{
    // Done ahead of every early return, so the isolation mark does not outlive a lease that is
    // lost or unhealthy.
    if (m_source && !(m_guardian && m_guardian->isLeaseActive() && m_guardian->isHealthy()))
        clearIsolation();
    QString error;
    if (!m_binding.lifecycleBusy() && !m_binding.resumeExternalSources(error)) {
        clearIsolation();
        m_binding.latchAudioFault(error);
        return;
    }
    if (m_binding.spareStep && !m_binding.spareStep())
        return;
    if (!leaseHeldOrAcquiring() && !m_snapshot) {
        // No takeover: the automatic system source runs as a plain copy of the system playback.
        m_binding.copyOnlyPoll();
        pollCopyOnly();
        return;
    }
    // A snapshot without a lease in flight (its request was refused) waits for the stop path.
    if (m_snapshot && (!leaseHeldOrAcquiring() || !pollAcquisition()))
        return;
    // m_guardian cannot be null here: both ways past the checks above require
    // leaseHeldOrAcquiring() to be true.
    if (!m_guardian->isLeaseActive())
        return;
    if (!m_guardian->isHealthy()) {
        stopAudioWith(kGuardianGone);
        return;
    }
    // The audio has stopped while the lease is still held, so the route is handed back instead of
    // being served.
    if (!m_binding.audioStarted()) {
        restoreWindowsOutputAfterStop();
        return;
    }
    if (m_binding.lifecycleBusy())
        return;
    if (!m_binding.resumeExternalSources(error)) {
        clearIsolation();
        m_binding.latchAudioFault(error);
        return;
    }
    if (m_binding.externalCapturesInUse()) {
        pollApplicationsMode();
        return;
    }
    // The order matters: the graph has to be right before a source is attached, and pollPaused()
    // must be able to hold back the start that pollCaptureStart() would perform.
    if (!pollSessionGuard() || !pollPaused() || !pollCaptureStart())
        return;
    pollHealth();
}

} // namespace zolv::engine
