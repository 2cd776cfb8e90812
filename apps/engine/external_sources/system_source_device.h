#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace zolv::engine {

class ExternalMusic;
class SystemRouteTakeover;

// What the device choice reads of the Runtime at each pass.
struct SystemSourceSituation
{
    // Audio started with its engine and running session, no lifecycle step in progress, and no bit
    // of the ownership word's flag byte set other than bit 0.
    bool audioReady = false;
    // A control client is connected and the owner generation is not 0.
    bool clientConnected = false;
    bool inventoryReady = false;
    bool engineExists = false;
    std::uint64_t audioStopGeneration = 0;
    std::uint64_t bindingRevision = 0;
    // The inventory's "outputs" array.
    QJsonArray outputs;
    // The Runtime's monitor output id ("monitorId").
    QString monitorId;
    // The monitor binding's "endpointId" among the output bindings in force.
    QString monitorBindingEndpoint;
    // The engine's own endpoints: the mixes' outputs, the running bindings, the session's monitor
    // and output ids.
    QStringList ownEndpoints;
    // The native ids of the outputs an input records through the sound server's graph.
    QStringList recordedOutputs;
};

// What the monitor default choice reads of the Runtime.
struct MonitorOutputSituation
{
    bool audioStarted = false;
    // The monitor id of the running audio session.
    QString sessionMonitorId;
    // The output bindings in force while audio runs ("id", "mixId", "endpointId").
    QJsonArray runningOutputBindings;
    QJsonArray outputs;
    bool outputMuted = false;
    bool previewMuted = false;
};

// What the automatic system source needs of the Runtime besides the facts of a pass. Main thread.
class SystemSourceDeviceHost
{
public:
    virtual ~SystemSourceDeviceHost() = default;
    // Milliseconds since the epoch.
    virtual std::int64_t nowMs() const = 0;
    // The engine's regression fixture is installed: nothing here touches a device.
    virtual bool regressionFixtureInstalled() const = 0;
    virtual SystemSourceSituation systemSourceSituation() const = 0;
    virtual MonitorOutputSituation monitorOutputSituation() const = 0;
    virtual const QJsonObject &sessionDocument() const = 0;
    // Applies a repaired session to the audio graph; false with the text.
    virtual bool applySessionGraph(const QJsonObject &session, QString &error) = 0;
    // Attaches (null: detaches) engine slot 1 with an acknowledged command; true without an engine.
    virtual bool setSystemSlot(ExternalMusic *source, QString &error) = 0;
    virtual void migrateSelectedApplicationRender() = 0;
    virtual QStringList mixOutputEndpointIds() const = 0;
    // An application capture is running or pending.
    virtual bool externalCapturesInUse() const = 0;
    virtual void publishState(bool force) = 0;
    // Makes the endpoint (native id) the system default playback for every role; false with the text.
    virtual bool switchDefaultPlayback(const QString &nativeId, QString &error) = 0;
    // The engine itself made the endpoint the default in this audio run: its being listed as the
    // default says nothing of the user's choice.
    virtual bool movedDefaultPlaybackTo(const QString &) const { return false; }
};

// The automatic system source ("source-system"): the choice of the playback device whose sound is
// captured, with its change key, candidate classes, keep-or-restart rule and back-off; the move of the
// system default playback to the physical monitor; the spare output as capture route; and the release
// of the system capture when an application capture starts.
//
// Thread use: the Runtime's main thread. The engine renders `systemSource` through slot 1; every
// attach and detach is an acknowledged command, and the source is reset only once detached.
class SystemSourceDevice
{
public:
    static constexpr std::int64_t kNoCandidateRetryMs = 2000;
    static constexpr std::int64_t kFirstFailureRetryMs = 1200; // doubled per failure, at most 3 times
    static constexpr int kLargestBackOffShift = 3;
    static constexpr std::int64_t kDeviceChangeSettleMs = 1500;
    // The monitor selection waits until the new monitor's mute is held.
    static constexpr char kMonitorMuteSyncing[] = "正在同步新监听设备的静音状态";

    SystemSourceDevice(SystemSourceDeviceHost &host, SystemRouteTakeover &takeover, ExternalMusic &systemSource);

    // One pass of the device choice (the system route poll, the fast-recover tick, the release).
    void update();
    // Makes the physical monitor output the system default playback; false with the text.
    bool selectMonitorOutput(QString &error);
    // The native id of the muted spare output the capture must follow; empty without one.
    QString guardedOutputId() const;
    // Stops the takeover's capture when an application capture starts and lets the device choice
    // run in applications mode. False with the text of a failed step.
    bool releaseSystemSource(QString &error);
    // The capture delivered signal: the next failure starts the back-off from its beginning.
    void noteSignal() { m_failureCount = 0; }
    // The running capture failed and was taken out of slot 1 and reset by the route poll: the
    // choice forgets it and waits until `retryAtMs`; `counted` adds one failure to the back-off.
    void noteCaptureFailure(std::int64_t retryAtMs, bool counted);
    // When the current capture started (milliseconds since the epoch).
    std::int64_t routeStartedAtMs() const { return m_routeStartedAtMs; }

    // The next pass chooses the device afresh (after a spare output was given back).
    void forgetSelection() { m_selectionKey.clear(); }
    // The next pass follows the monitor default afresh (after an audio stop gave the default back).
    void forgetMonitorChoice() { m_monitorKey.clear(); }
    // The captures stopped following the spare output: the next pass chooses afresh without waiting,
    // and a source that no longer runs forgets its descriptor.
    void forgetAfterCapturesDetached(bool sourceActive);
    // The device of the takeover's capture, recorded when its lease was admitted.
    void noteTakeoverDevice(const QString &deviceId) { m_deviceId = deviceId; }
    const QString &selectionKey() const { return m_selectionKey; }
    std::int64_t retryAtMs() const { return m_retryAtMs; }
    int failureCount() const { return m_failureCount; }
    const QString &routeState() const { return m_routeState; }
    const QJsonObject &routeDescriptor() const { return m_routeDescriptor; }
    const QString &deviceId() const { return m_deviceId; }
    bool applicationsMode() const { return m_applicationsMode; }

private:
    enum class RunningDecision { Keep, Wait, Restart };

    bool gatesHold(const SystemSourceSituation &situation) const;
    void followMonitorDefault(const SystemSourceSituation &situation, const QString &defaultOutputId);
    void releaseMissingSource(std::int64_t now);
    QString chooseCandidate(const SystemSourceSituation &situation) const;
    RunningDecision decideRunning(const QString &candidate, const QString &monitorId, std::int64_t now);
    void stopRunning(bool engineExists);
    bool start(const QString &candidate, const QString &monitorId, bool engineExists, std::int64_t now);
    void noteStartFailure(std::int64_t now, bool resetSource);
    void clearRouteTexts();

    SystemSourceDeviceHost &m_host;
    SystemRouteTakeover &m_takeover;
    ExternalMusic &m_systemSource;

    QString m_selectionKey;
    // The digest of the outputs last keyed, made again only when they change.
    QJsonArray m_digestedOutputs;
    QString m_outputsDigest;
    QString m_monitorKey;
    QString m_deviceId;
    QString m_monitorId;
    std::int64_t m_retryAtMs = 0;
    int m_failureCount = 0;
    // The route's state as the device choice leaves it (no takeover here: "off" or "starting").
    QString m_routeState = QStringLiteral("off");
    QString m_routeError;
    QString m_routeHint;
    QJsonObject m_routeDescriptor;
    std::int64_t m_routeStartedAtMs = 0;
    bool m_captureStartPending = false;
    bool m_applicationsMode = false;
};

} // namespace zolv::engine
