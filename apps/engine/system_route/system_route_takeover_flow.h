#pragma once

#include "apps/engine/seams/route_guardian.h"
#include "apps/engine/system_route/system_source_sends.h"
#include "core/audio/engine/external/external_capture_facts.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zolv::engine {

class AudioSessionLease;
class ExternalMusic;
class WasapiAudio;

// What the takeover reads and calls of the Runtime. Every function is set by the Runtime's binding
// (tests set their own); all of them run on the main thread.
struct SystemRouteTakeoverBinding
{
    RouteGuardians *guardians = nullptr;
    QString dataLocation; // the writable application-local data location
    // The takeover's lease also makes its endpoint the default playback: on the sound server nothing
    // else moves the players there.
    bool leaseMovesDefaults = false;
    std::function<std::int64_t()> nowMs;
    std::function<bool()> regressionFixtureInstalled;

    // Audio: started, its engine and running session, the ownership word, a lifecycle step in
    // progress (the device work is engaged), the user's emergency mute.
    std::function<bool()> audioStarted;
    std::function<WasapiAudio *()> engine;
    std::function<std::shared_ptr<AudioSessionLease>()> runningSession;
    std::function<std::uint64_t()> ownershipWord;
    std::function<bool()> lifecycleBusy;
    std::function<bool()> emergencyLatched;
    std::function<std::uint64_t()> controlGeneration;
    std::function<std::uint64_t()> audioStopGeneration;

    // The device inventory and the output bindings the running engine plays.
    std::function<QJsonObject()> inventory;
    std::function<QJsonArray()> outputBindingsInForce;
    std::function<QJsonArray()> activeOutputBindings;

    // The session and its revisions.
    std::function<QJsonObject()> session;
    std::function<std::uint64_t()> sessionRevision;
    std::function<std::uint64_t()> bindingRevision;
    std::function<bool(const QJsonObject &, QString &)> applySessionGraph;
    // Makes the document current without touching audio: the session revision rises, the binding
    // revision is bumped and the scene-applied flag cleared.
    std::function<void(const QJsonObject &)> replaceSession;
    std::function<void(const QJsonObject &)> pushSessionUndo;
    std::function<void()> scheduleSceneSave;

    // The external sources: the two inline sources (slots 0 and 1), the application captures and
    // selections, the fast-recover queue.
    std::function<ExternalMusic *()> applicationSource;
    std::function<ExternalMusic *()> systemSource;
    // A new, unstarted source for the takeover.
    std::function<std::shared_ptr<ExternalMusic>()> makeSource;
    // What an inline source would need to start again as it runs now; empty when nothing.
    std::function<QJsonObject(const ExternalMusic &)> restorableDescriptor;
    // Forgets the saved process-source descriptors and pending attaches of an audio stop.
    std::function<void()> clearSavedSources;
    // The native id of the output the system capture follows while a spare is muted; empty: none.
    std::function<QString()> guardedOutputId;
    std::function<QStringList()> applicationCaptureIds;
    std::function<bool()> applicationCapturesPending;
    std::function<bool(const QString &, QString &)> retireApplicationCapture;
    std::function<bool()> externalCapturesInUse;
    std::function<QStringList()> applicationSelectionKeys;
    std::function<QStringList()> fastRecoverQueue;
    std::function<void(const QStringList &)> setFastRecoverQueue;
    std::function<void()> startFastRecoverTimer;
    std::function<void()> stopFastRecoverTimer;
    std::function<bool(QString &)> resumeExternalSources;
    std::function<bool(QString &)> releaseSystemSource;
    std::function<void()> migrateSelectedApplicationRender;
    // Records the device of the takeover's capture with the automatic system source (at admission).
    std::function<void(const QString &)> noteSystemSourceDevice;
    std::function<QStringList()> mixOutputEndpointIds;
    // The automatic system source's device choice pass while no takeover holds the route.
    std::function<void()> copyOnlyPoll;
    // The copy-only capture's consecutive failures; a failed capture gives the device choice its
    // retry time (counted: one more failure) after the source left slot 1 and was reset.
    std::function<int()> copyOnlyFailureCount;
    std::function<std::int64_t()> copyOnlyStartedAtMs;
    std::function<void()> copyOnlySignal;
    std::function<void(std::int64_t retryAtMs, bool counted)> copyOnlyFailed;
    // Attaches (null: detaches) an engine slot with an acknowledged command.
    std::function<bool(std::uint32_t, ExternalMusic *, QString &)> setExternalCapture;
    // The status facts of a source (its "captureState", frames, peak, "captureNeedsRestart", "error").
    std::function<QJsonObject(const ExternalMusic &)> sourceStatus;
    // The same capture facts without building the status; when unset the status is asked.
    std::function<ExternalCaptureFacts(const ExternalMusic &)> sourceCaptureFacts;
    // Whether a source is active, as its status's "active" says, without building the status; when
    // unset the status is asked.
    std::function<bool(const ExternalMusic &)> sourceActive;
    // Starts a source for the takeover's capture; false with the text.
    std::function<bool(ExternalMusic &, const QJsonObject &descriptor, const QStringList &mixOutputIds,
                       const QString &routeEndpointId, QString &)>
        startSource;

    // Faults, audio stop, the engine's last error and the state push.
    std::function<bool(QString &)> engageEmergencyMute;
    std::function<void(const QString &)> latchAudioFault;
    std::function<void()> stopAudio;
    std::function<QString()> lastError;
    std::function<void(const QString &)> setLastError;
    std::function<void(bool)> publishState;

    // The spare-output takeover's step (false ends the poll) and its release after a stop; unset:
    // no spare takeover.
    std::function<bool()> spareStep;
    std::function<void()> releaseLocalTakeover;
    // The monitor's default-playback lease gives the default back before the takeover's lease is asked
    // for (both take the user-wide route lock); unset: none.
    std::function<void()> releaseMonitorDefault;
    // The Base64 id of the muted spare and why none could be used; unset: empty.
    std::function<QString()> mutedSpareOutputId;
    std::function<QString()> lastSpareAcquisitionError;
    // The spare takeover's last error; unset: the journal recovery's at construction.
    std::function<QString()> localTakeoverError;
    // The local takeover's journal was rolled back after its guardian had failed to: its error goes.
    std::function<void()> localTakeoverRecovered;
};

// What a restore needs of the graph and captures as they were before a takeover.
struct SystemRouteSnapshot
{
    QJsonObject session;
    QStringList recoverSourceIds;
    QJsonObject applicationSourceDescriptor;
    QJsonObject systemSourceDescriptor;
    std::weak_ptr<AudioSessionLease> audioSession;
    const void *engine = nullptr;
    std::uint64_t controlGeneration = 0;
    std::uint64_t audioGeneration = 0;
    std::uint64_t sessionRevision = 0;
    std::uint64_t bindingRevision = 0;
    bool capturesDetached = false;

    SystemRouteSnapshot() = default;
    SystemRouteSnapshot(SystemRouteSnapshot &&) = default;
    SystemRouteSnapshot &operator=(SystemRouteSnapshot &&) = default;
    SystemRouteSnapshot(const SystemRouteSnapshot &) = delete;
    SystemRouteSnapshot &operator=(const SystemRouteSnapshot &) = delete;
};

// Hands the whole system playback to the engine: the user picks a verified stereo virtual endpoint,
// a guardian child process makes it the route of everything the system plays (under a journal, so
// that a crash of the engine is undone), and the engine captures that endpoint as its system source.
// Start checks and prepares (session patch, snapshot, captures retired, outputs muted) and asks for
// the lease; the 100 ms poll finishes the acquisition, starts the capture and watches it; stop and
// the audio stop paths release the lease and put the graph and captures back.
//
// Thread use: the Runtime's main thread. Nothing here waits except the guardian's bounded blocking
// release at a stop. The engine renders the takeover's source only after an acknowledged attach;
// the source stays in the running session's retained table, so it is freed with that session on
// the retirement thread, never under the engine.
class SystemRouteTakeoverFlow
{
public:
    static constexpr std::int64_t kCaptureStartLimitMs = 5000;
    static constexpr std::int64_t kRestartRetryMs = 400;
    static constexpr std::int64_t kFirstFailureRetryMs = 1200; // doubled per failure, at most 3 times
    static constexpr int kLargestBackOffShift = 3;
    static constexpr std::uint32_t kApplicationSlot = 0;
    static constexpr std::uint32_t kSystemSlot = 1;

    explicit SystemRouteTakeoverFlow(SystemRouteTakeoverBinding binding);
    ~SystemRouteTakeoverFlow();
    SystemRouteTakeoverFlow(const SystemRouteTakeoverFlow &) = delete;
    SystemRouteTakeoverFlow &operator=(const SystemRouteTakeoverFlow &) = delete;

    // Makes both guardian clients and, outside the regression fixture, rolls back the journals a
    // crashed run left (the local takeover's first, the monitor mutes' last). A failure is shown,
    // construction goes on.
    void createGuardians();

    // Op "windowsSystemRouteStart": the reply ("ok", "error" or "accepted", "pending",
    // "windowsSystemRoute").
    QJsonObject start(const QJsonObject &args);
    // Op "windowsSystemRouteStop"; any argument is refused.
    QJsonObject stopCommand(const QJsonObject &args);
    // One step of the 100 ms tick.
    void poll();
    // Ends a takeover; false with the text (a guardian that kept its journal: "rollback-required").
    bool stop(bool requeueApplications, QString &error);
    // The audio stop paths: releases a takeover whose audio went away and restores the graph.
    void restoreWindowsOutputAfterStop();
    // Puts the pre-takeover graph (and, when asked, the captures) back; appends failure texts.
    void restoreOriginalGraph(QString &error, bool withCaptures);
    bool restoreOriginalCapture(QString &error, ExternalMusic &source, const QJsonObject &descriptor,
                                std::uint32_t slot);

    // The status object ("windowsSystemRoute" of the state document): read on every call, made
    // again only when a reading changed (else the same object as before).
    QJsonObject status() const;
    // How many times the status object was made (not handed out again) so far.
    int statusBuilds() const { return m_statusBuilds; }
    // The system channel's audibility: {"monitor", "live"}.
    static QJsonObject systemSourceSends(const QJsonObject &session);
    // The capture status of the takeover's source when it is active, else of the inline one.
    QJsonObject externalSourceStatus() const;

    // The lease is held or being acquired, or a snapshot is still held: the automatic system source
    // must stay away from slot 1.
    bool holdsRoute() const;
    bool takeoverSourceSelected() const;
    // When the takeover's own source is selected: its isolation is forgotten, it leaves slot 1, it
    // is reset and the outputs are muted at once. False with the text of a failed step.
    bool releaseTakeoverSource(QString &error);
    // The guardian of the route (null until created).
    const RouteGuardianClient *guardian() const { return m_guardian.get(); }
    // The takeover capture's source descriptor; empty when none.
    const QJsonObject &descriptor() const { return m_descriptor; }
    RouteGuardianClient *localTakeoverGuardian() const { return m_localGuardian.get(); }
    // What the start-up rollback of the local takeover's journal reported; empty when it succeeded.
    const QString &localTakeoverRecoveryError() const { return m_localError; }
    // The spare takeover's guardian could not put the route back: the route needs a rollback, and
    // the next stop rolls back the local takeover's journal as well.
    void markRollbackRequired(const QString &text);
    const QString &state() const { return m_state; }
    const QString &error() const { return m_error; }
    bool applicationsMode() const { return m_applicationsMode; }
    bool hasSnapshot() const { return m_snapshot.has_value(); }
    bool captureStartPending() const { return m_captureStartPending; }
    const std::shared_ptr<ExternalMusic> &source() const { return m_source; }
    std::int64_t spareSuppressionGeneration() const { return m_spareSuppressionGeneration; }
    QString systemRouteJournalDirectory() const;
    QString localTakeoverJournalDirectory() const;

private:
    bool sourceActive(const ExternalMusic &source) const;
    // A source's capture facts; read from its status, they keep their "captureState" in `word`.
    ExternalCaptureFacts captureFacts(const ExternalMusic &source, QByteArray &word) const;
    void recoverMonitorMuteJournals();
    QJsonObject refuse(const QString &text);
    QJsonObject abandonStart(const QString &text);
    // The start's checks of the requested endpoint and the outputs; the refusal text, or empty.
    QString checkEndpoint(const QString &deviceId, const QString &nativeId) const;
    QString checkIndependentOutputs(const QString &deviceId) const;
    bool audioSettled() const;
    bool leaseHeldOrAcquiring() const;
    bool preparationVoid() const;
    // Poll steps; true when the poll goes on.
    // Watches the inline system source while it runs as a plain copy (no lease, no snapshot).
    void pollCopyOnly();
    bool pollAcquisition();
    bool pollApplicationsMode();
    bool pollSessionGuard();
    bool pollPaused();
    bool pollCaptureStart();
    void pollHealth();
    void fail(const QString &text);
    void stopAudioWith(const QString &text);
    void clearIsolation();
    void dropSourceFromRunningSession();
    // The stop of a route that needs a rollback: the journals are rolled back (the local takeover's
    // first when its guardian failed); false with the text while one cannot be.
    bool recoverRollback(QString &error);
    QString stateBySends() const;
    QString ingressNativeId() const;
    // The endpoint a system capture follows: the inventory's system ingress, else the lease's.
    QString routeEndpointId() const;
    std::uint8_t ownershipFlags() const;

    SystemRouteTakeoverBinding m_binding;
    std::unique_ptr<RouteGuardianClient> m_guardian;
    std::unique_ptr<RouteGuardianClient> m_localGuardian;
    std::shared_ptr<ExternalMusic> m_source;
    QJsonObject m_descriptor;
    std::optional<SystemRouteSnapshot> m_snapshot;
    QString m_state = QStringLiteral("off");
    QString m_error;
    QString m_hint;
    QString m_localError;
    bool m_captureStartPending = false;
    bool m_applicationsMode = false;
    bool m_applicationRecoverPending = false;
    bool m_localRollbackPending = false;
    std::int64_t m_startedAtMs = 0;
    std::uint64_t m_patchedRevision = 0;
    std::int64_t m_spareSuppressionGeneration = -1;
    // Asked on every poll and every status.
    mutable SystemSourceSends m_sends;
    // Everything the status object shows.
    struct StatusReadings {
        bool applicationsMode = false;
        bool active = false;
        bool managed = false;
        bool copyOnly = false;
        bool pending = false;
        QString state;
        QString mutedSpareOutputId;
        QString error;
        QString ingress;
        QString lastSpareAcquisitionError;
        QString hint;
        QJsonObject sends;
        QJsonValue deviceId; // undefined: the descriptor names none

        bool operator==(const StatusReadings &) const = default;
    };
    static QJsonObject statusOf(const StatusReadings &readings);
    mutable std::optional<StatusReadings> m_statusReadings;
    mutable QJsonObject m_statusObject;
    mutable int m_statusBuilds = 0;
};

// Whether a capture may be called the isolated original playback: the lease is active and healthy,
// the capture is healthy, its target takes a whole endpoint (a device loopback or the system plan
// without the engine's own tree) or holds the physical ingress, and the target's endpoint id is
// non-empty, has no NUL and equals the ingress exactly. Stored as the source's isolation flag.
bool noteRouteMatch(ExternalMusic &source, const std::u16string &ingress, bool leaseActive, bool leaseHealthy);

} // namespace zolv::engine
