#pragma once

#include "apps/engine/routing/route_change_capture_check.h"
#include "apps/engine/seams/route_guardian.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace zolv::engine {

// What one step of the spare-output takeover reads of the Runtime.
struct SpareOutputInputs {
    bool fixtureInstalled = false; // the regression fixture: no native device is touched
    bool audioReady = false;       // audio runs with an engine and a session, no lifecycle step under way
    bool clientConnected = false;  // a control client with a non-zero owner generation
    bool inventoryReady = false;
    bool systemRouteBusy = false;  // the virtual-cable takeover holds or acquires its lease
    QJsonObject inventory;         // the device inventory ("outputs" …)
    std::uint64_t bindingRevision = 0;
    std::uint64_t sessionRevision = 0;
    QString monitorOutputId;          // the Runtime's current monitor output
    QJsonArray appliedOutputBindings; // the output bindings applied to the engine
    QStringList mixOutputEndpointIds; // the endpoints that mixes and outputs send to
    bool sessionHasSystemSource = false;
    bool emergencyMuted = false;
    bool outputMuted = false;
    bool previewMuted = false;
    bool ownershipBusy = false;        // the audio ownership word's flag byte is not zero
    bool suppressed = false;           // a route stop holds new spares back until the next audio stop
    bool systemSourceCapturing = false; // the inline system source is active and "capturing"
};

// Protects a copy-only system source: a spare physical playback device that nothing else uses is
// muted and made the system's default playback by a guardian lease, so that the system sound plays
// into the muted spare, the engine captures it there, and the user hears it only through the engine.
// The lease is given up again when the spare stops being a candidate, the live virtual endpoints
// change, a routing change needs it, the guardian is lost, or the system capture does not come up in
// time; the guardian then puts the default back. A changed monitor is passed on to the live guardian.
//
// Thread use: the Runtime's main thread. Nothing here waits for the guardian, except the release
// after an audio stop (the guardian's bounded blocking release).
class SpareOutputTakeover
{
public:
    struct Host {
        RouteGuardianClient *guardian = nullptr; // the local takeover's guardian; null: none
        // What the start-up rollback of the local takeover's journal left; shown until a lease replaces it.
        QString recoveryError;
        SpareRouteFlags *flags = nullptr;        // held / given up for a route change (shared with the routing)
        std::function<std::int64_t()> nowMs;
        // Puts the system default playback back on the physical monitor; false with the text.
        std::function<bool(QString &)> selectMonitorOutput;
        // The process-mode captures stop following the spare; false with the text.
        std::function<bool(QString &)> detachExternalCaptures;
        std::function<void(const QString &)> latchAudioFault;
        // The guarded output id (the spare's native id while it is guarded) and the route match of every
        // capture with it; the isolation flags of every capture cleared.
        std::function<QString()> guardedOutputId;
        std::function<void(const QString &)> noteRouteMatch;
        std::function<void()> clearRouteIsolation;
        // A release the guardian could not complete cleanly: the route needs a rollback.
        std::function<void(const QString &)> rollbackRequired;
        // The endpoint (native id) has a monitor mute entry: it is never taken as a spare.
        std::function<bool(const QString &)> monitorMuteHolds;
        // The system source's device choice and monitor key start afresh; the monitor selection stops
        // waiting for a monitor mute.
        std::function<void()> forgetSystemSourceChoice;
        std::function<void()> forgetSystemSourceMonitor;
        std::function<void()> clearMonitorSelectionPending;
        // The monitor's default-playback lease holds (or is being acquired), and its release; unset:
        // never held.
        std::function<bool()> monitorDefaultHeld;
        std::function<void()> releaseMonitorDefault;
    };

    static constexpr std::int64_t kBusySpareRetryMs = 1000;
    static constexpr std::int64_t kCaptureDeadlineMs = 10000;
    static constexpr char kBusySpare[] = "Physical spare still has an active playback session";

    explicit SpareOutputTakeover(Host host);

    // One step, run at the start of every system route poll: true when the poll may go on, false
    // while the step is busy (waiting for the guardian, releasing, or a fault was latched).
    bool step(const SpareOutputInputs &inputs);
    // After an audio stop: the lease is released (blocking, bounded) and everything is forgotten; when
    // no spare was involved the default playback goes back to the physical monitor. A takeover that
    // never got past its preconditions since the last such release has nothing to give back.
    void releaseAfterStop();
    // The system capture failed while a spare is held: it is given up unless the capture comes up in time.
    void armCaptureDeadline();

    // The Base64 id of the spare the lease names (acquiring or held); empty when none.
    const QString &mutedSpareOutputId() const { return m_mutedSpareOutputId; }
    // The spare is held, no release is running and its guardian is healthy.
    bool spareGuarded() const;
    // A muted spare, or its release or default change, holds the system default playback.
    bool ownsDefaultPlayback() const { return !m_mutedSpareOutputId.isEmpty() || m_releasing || m_defaultChanged; }
    bool releasing() const { return m_releasing; }
    bool acquiring() const { return m_host.guardian && m_host.guardian->isAcquiring(); }
    const QString &localTakeoverError() const { return m_localTakeoverError; }
    // The journal the guardian could not roll back was rolled back since: its error is forgotten.
    void forgetLocalTakeoverError() { m_localTakeoverError.clear(); }
    const QString &lastAcquisitionError() const { return m_lastAcquisitionError; }
    const QStringList &candidates() const { return m_candidates; }
    const QStringList &liveVirtualNativeIds() const { return m_liveVirtualNativeIds; }
    std::int64_t captureDeadlineMs() const { return m_deadlineMs; }

private:
    QString monitorEndpointOf(const SpareOutputInputs &inputs) const;
    bool giveWayToSystemRoute(const SpareOutputInputs &inputs);
    bool completeRelease(const QString &monitor, const QJsonArray &outputs);
    // After a release that lost the spare or its monitor, the default goes back to the physical
    // monitor: Waiting while the user keeps the outputs silent, Done when the selection succeeded.
    enum class Reselection { None, Waiting, Done };
    Reselection reselectMonitor(const SpareOutputInputs &inputs, const QString &monitor);
    void updateCandidates(const SpareOutputInputs &inputs, const QString &monitor, bool force);
    void followDefaultAfterLostLease(const QJsonArray &oldOutputs, const QJsonArray &outputs, const QString &monitor);
    bool stepHeldSpare(const SpareOutputInputs &inputs, const QString &monitor);
    bool release(bool requeue, const SpareOutputInputs &inputs);
    bool tryCandidates(const QString &monitor);
    bool detachCaptures();
    void forgetLostLease();
    void clearSearch();

    Host m_host;
    QString m_mutedSpareOutputId;
    QString m_lastAcquisitionError;
    QString m_localTakeoverError;
    QString m_fingerprint;
    QString m_spareMonitorEndpointId;
    QString m_pendingMonitorEndpointId;
    QStringList m_queue;
    QHash<QString, std::int64_t> m_retryAt;
    QJsonObject m_inventory;
    std::uint64_t m_bindingRevision = 0;
    std::uint64_t m_sessionRevision = 0;
    QStringList m_candidates;
    QStringList m_liveVirtualNativeIds;
    QStringList m_leasedLiveVirtualNativeIds;
    QString m_lostSpareOutputId;
    QString m_lostSpareMonitorId;
    QString m_movedDefaultNativeId;
    bool m_releasing = false;
    bool m_defaultChanged = false;
    std::int64_t m_deadlineMs = 0;
    // A step got past its preconditions since the last release after a stop.
    bool m_engaged = false;
    // The monitor's default-playback lease was given up for a spare's first try: once no spare is
    // held, the monitor is made the default again.
    bool m_monitorDefaultGivenUp = false;
    // A spare was tried in place of the monitor's default-playback lease in this audio run.
    bool m_sparesTriedOverMonitorDefault = false;
};

} // namespace zolv::engine
