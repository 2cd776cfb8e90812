// Construction order, teardown order and the Runtime's small accessors. The restore steps of
// construction are in runtime_restore.cpp, the timers in runtime_timers.cpp, the dispatcher in
// runtime_dispatch.cpp and the control channel in control/.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/base/engine_limits.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/devices/discovery_sources/product_device_discovery.h"
#include "apps/engine/faults/device_fault_tick.h"
#include "apps/engine/plugin_control/runtime_plugin_control.h"
#include "apps/engine/qt_path/qt_audio_path.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/storage/isolated_storage.h"
#include "apps/engine/system_route/monitor_default_lease.h"
#include "apps/engine/system_route/monitor_mute_takeover.h"
#include "apps/engine/system_route/spare_output_takeover.h"
#include "apps/engine/system_route/system_route_takeover_flow.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/document/default_session_document.h"
#include "platform/adapters/regression_fixture.h"
#include "platform/adapters/transport/endpoint_transport.h"
#include "platform/host/local_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocalSocket>
#include <QUuid>

namespace zolv::engine {

// Brings the engine up in a fixed order and takes it down in another. Construction completes the
// seams, restores stored state, migrates it, and last wires timers, takeovers and power events;
// problems found on the way turn automatic start off or set the error text, and construction goes
// on. Destruction gives back system-wide effects first, then cuts the control channel, stops audio
// and releases the device work in dependency order. The remaining methods create the Runtime,
// schedule its quit, or read and set the state that these phases share.
Runtime::Runtime(QObject *parent, bool nonIsolated, RuntimeSeams seams)
    : QObject(parent)
    , m_seams(std::move(seams))
    , m_nonIsolated(nonIsolated)
{
    // Note which seams the caller left empty before completeWithDefaults fills them. Read
    // afterwards, a default could not be told from an injected part, and the bindings below would
    // be skipped.
    const bool ownDeviceWork = !m_seams.deviceWork;
    const bool ownInputRecovery = !m_seams.inputRecovery;
    const bool ownRecovery = !m_seams.recovery;
    const bool ownExternalSources = !m_seams.externalSources;
    const bool ownPluginControl = !m_seams.plugins;
    m_seams.completeWithDefaults();
    if (!m_seams.tuning)
        m_seams.tuning = makeTuningControl();
    // An injected device work gets neither this binding nor the fault tick; the two flags tell the
    // tick which recoveries were not injected.
    if (ownDeviceWork) {
        bindAudioDeviceWork();
        bindFaultTick(ownInputRecovery, ownRecovery);
    }
    bindSystemRoute(writableStorageLocation(QStandardPaths::AppLocalDataLocation));
    if (ownExternalSources)
        bindExternalSources();
    // Defaults first: muted and in emergency until the stored safety flags are read.
    session::initVoiceChainDefaults(m_mixState.settings);
    m_mixState.voiceChain = std::make_unique<audio::VoiceChain>(48000);
    m_audioState.qtPath = std::make_unique<QtAudioPath>([this] { processQtAudioPath(); });
    m_routing.sessionDocument = session::defaultSessionDocument();
    m_sessionGraph = std::make_unique<SessionGraphState>();
    if (ownPluginControl)
        m_seams.plugins = makeRuntimePluginControl(*this);

    // A new random id for each Runtime: the UUID without braces and hyphens leaves 32 lower-case
    // hex digits.
    m_engineInstance = QUuid::createUuid().toString(QUuid::WithoutBraces).remove(QLatin1Char('-')).toLower();
    m_routing.automaticMonitorEndpoint = m_seams.settings->value(QStringLiteral("devices/automaticMonitorEndpointV1")).toString();
    restoreRoutingMarkers();
    m_seams.services->setChangedHandler([this] { publishState(false); });
    SoundEffectHost soundEffectHost;
    soundEffectHost.audioEngaged = [this] { return m_seams.deviceWork->isAudioEngaged(); };
    soundEffectHost.publishState = [this] { publishState(false); };
    // A playing slot keeps both its reader and its samples. An idle one loses its reader, and its
    // samples only when samplesToo is set.
    soundEffectHost.releaseIdleSlots = [this](bool samplesToo) {
        for (SoundEffectReader &slot : effectPlaybackRecords()) {
            if (slot.playing)
                continue;
            slot.reader.reset();
            if (samplesToo)
                slot.samples.reset();
        }
    };
    m_seams.soundEffects->attach(std::move(soundEffectHost));
    restorePreviewAndSafety();
    chooseDiscoveryMode();
    restoreSafetyFlags();

    // A store with no key under either prefix counts as fresh. This is decided before the restore,
    // migration and workspace steps that take the flag, so keys written by them cannot change the
    // answer.
    const bool freshInstallation = !m_seams.settings->hasKeyWithPrefix(QStringLiteral("panelScenes/"))
        && !m_seams.settings->hasKeyWithPrefix(QStringLiteral("devices/"));
    QJsonObject panelScene;
    std::optional<QJsonObject> preMigration;
    QByteArray preMigrationBytes;
    QJsonArray migrationReport;
    restoreSceneAndDocument(freshInstallation, panelScene, preMigration, preMigrationBytes, migrationReport);
    restoreBindings();
    restoreApplicationSelections();
    // Checked after the restores have read their keys, so a storage error met on the way turns
    // automatic start off.
    if (m_seams.settings->status() != QSettings::NoError)
        refuseAutomaticStart(QStringLiteral("保存的配置无法完整读取，自动启动已关闭且原配置未覆盖"));
    commitEffectMigration(preMigration, preMigrationBytes, migrationReport, freshInstallation);
    if (m_routing.bindingsUsable && !panelScene.isEmpty())
        migrateLegacyScene(panelScene);
    writeFreshWorkspace(freshInstallation);
    // Needs usable bindings and a loaded session. On failure the Runtime stays up with automatic
    // start refused and the cause appended to the message.
    if (m_routing.bindingsUsable && m_mixState.sessionLoaded) {
        QString error;
        if (!migrateEmptyInputEffectChains(error))
            refuseAutomaticStart(QStringLiteral("输入效果链迁移未完成，已保留原配置：") + error);
    }

    // Taken after the migrations, so it holds bindingsUsable as they left it.
    m_mixState.loadedWhole = m_routing.bindingsUsable;

    wireTimersAndSignals();
    const QString dataLocation = writableStorageLocation(QStandardPaths::AppLocalDataLocation);
    m_takeovers.systemRoute->createGuardians();
    // The takeover gets a raw guardians pointer and callbacks that capture this, so it must not
    // outlive the seams or the Runtime.
    m_takeovers.monitorMute = std::make_unique<MonitorMuteTakeover>(MonitorMuteTakeover::Host{
        m_seams.guardians.get(), dataLocation, [this](const QString &text) { m_errorText = text; },
        [this] { return retryMonitorSelection(); }});
    m_takeovers.monitorDefault =
        std::make_unique<MonitorDefaultLease>(MonitorDefaultLease::Host{m_seams.guardians.get(), dataLocation});
    // Skipped under the regression fixture or without product discovery. A failed recovery is
    // logged and kept as the error text, and start-up continues.
    if (m_productDiscovery && !platform::regressionFixtureInstalled()) {
        QString error;
        if (!m_takeovers.monitorDefault->recoverLeftover(error)) {
            qWarning().noquote() << "Monitor default recovery at start:" << error;
            m_errorText = error;
        }
    }
    bindSpareOutputTakeover();
    wireRemainingTimers();
    // Normal runs follow the system's sleep; the fixture discovery only with a source it was given.
    if (m_productDiscovery || m_seams.power)
        registerPowerEvents();
    // The zero timer runs the first device pass from the event loop, after construction has
    // finished. With this as its context, the call is dropped if the Runtime is destroyed first.
    if (m_productDiscovery)
        QTimer::singleShot(0, this, [this] { onAudioDevicesChanged(); });
    takeRestartRequiredMarker();
}


// Left alone, members would be destroyed in reverse order of declaration; the explicit resets
// impose the order that borrowed pointers and callbacks need. Keep each release ahead of whatever
// it still reads.
Runtime::~Runtime()
{
    // Every held endpoint mute is released first, while everything its release reads still exists.
    if (m_takeovers.monitorMute)
        m_takeovers.monitorMute->clear();
    // The user's default playback comes back before the outputs go.
    if (m_takeovers.monitorDefault)
        m_takeovers.monitorDefault->release();
    m_discovery.jackPollTimer.stop();
    m_discovery.jackWatcher.disconnect(this);
    m_power.wakeSnapshot.reset();
    if (m_seams.plugins->isScanRunning())
        m_seams.plugins->cancelScan();
    stopTimersForTeardown();
    m_audioState.qtPath->release();
    // An active timer means a scene save is still owed and would be lost with the timer. It is
    // done now if no audio is engaged; its error text has no reader left and is dropped.
    if (m_timers.sceneSave.isActive()) {
        m_timers.sceneSave.stop();
        QString ignored;
        if (!m_seams.deviceWork->isAudioEngaged())
            savePanelScenes(ignored);
    }
    // Sockets die with the server; none of their signals may reach a half-destroyed Runtime.
    const auto sockets = m_control.server->findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : sockets)
        socket->disconnect(this);
    m_control.server->disconnect(this);
    m_control.connection.reset();
    m_routing.controlClient = 0;
    m_control.server->close();
    m_seams.power.reset();
    // Audio stops once the control sockets can no longer call in, and while the device work and
    // its recoveries still exist.
    stopAudio();
    m_control.server.reset();
    // The device work borrows the claim, the settings and the mix settings: it goes before them,
    // after the fault tick and the recoveries that borrow the device work.
    m_seams.inputRecovery.reset();
    m_seams.recovery.reset();
    m_boundDeviceWork.faultTick.reset();
    // Cleared before the device work is released, so no stale pointer to it is left behind.
    m_boundDeviceWork.audioDeviceControl = nullptr;
    m_seams.deviceWork.reset();
    m_boundDeviceWork.startServices.reset();
}

// Chooses just the discovery seam and leaves the others empty for the constructor to complete. The
// parent is null because the returned unique_ptr is the sole owner; a QObject parent would delete
// the object a second time.
std::unique_ptr<Runtime> createRuntime(bool nonIsolated)
{
    RuntimeSeams seams;
    seams.discovery = ProductDeviceDiscovery::forThisProcess(!nonIsolated);
    return std::make_unique<Runtime>(nullptr, nonIsolated, std::move(seams));
}

void Runtime::quitInOrder()
{
    if (m_control.quitScheduled)
        return;
    m_control.quitScheduled = true;
    // The deadline is computed when the queued call runs, not when the quit is requested: reached
    // at 10000 ms, draining has until 12000 ms. Repeated requests return above, so they cannot
    // push it back.
    QTimer::singleShot(0, this, [this] { drainAndQuit(QDateTime::currentMSecsSinceEpoch() + kQuitDrainDeadlineMs); });
}

void Runtime::latchExhaustedOwnership()
{
    // A forcing transition on the exhausted counter latches the word and poisons its epoch.
    poisonAudioOwnership(*m_audioState.ownershipClaim.word());
}

void Runtime::holdWakeSnapshot(const WakeSnapshot &snapshot)
{
    m_power.wakeSnapshot = snapshot;
}

void Runtime::attachAudioEngine(std::shared_ptr<WasapiAudio> audio)
{
    m_audioState.engine = std::move(audio);
}

void Runtime::setAudioRunning(bool running)
{
    m_audioState.running = running;
}

// Keeps the user's choice and the stop flag in step; releasing the emergency also sets the flag
// that safetyStopSet reads back to 0.
void Runtime::setUserEmergency(bool engaged)
{
    m_audioState.userEmergency = engaged;
    m_audioState.safetyStop.exchange(engaged ? 1 : 0);
}

QString Runtime::engineInstance() const
{
    return m_engineInstance;
}

quint64 Runtime::ownerGeneration() const
{
    return m_routing.ownerGeneration;
}

// Extracted from the ownership word on each call, so it follows transitions of the word without a
// cached copy.
quint32 Runtime::faultEpoch() const
{
    return ownership::epochOf(m_audioState.ownershipClaim.wordValue());
}

quint64 Runtime::stateRevision() const
{
    return m_control.stateRevision;
}

QString Runtime::errorText() const
{
    return m_errorText;
}

bool Runtime::safetyStopSet() const
{
    return m_audioState.safetyStop.load() != 0;
}

bool Runtime::isDrainingForQuit() const
{
    return m_control.drainingForQuit;
}

// Null when there is no connection. The pointer is borrowed, so callers must not delete the socket
// or keep it beyond the connection.
QLocalSocket *Runtime::controlClient() const
{
    return m_control.connection ? m_control.connection->socket.data() : nullptr;
}

// Stricter than controlClient: a socket that is still held but closing or already disconnected
// gives null.
QLocalSocket *Runtime::connectedControlClient() const
{
    QLocalSocket *client = controlClient();
    return client && client->state() == QLocalSocket::ConnectedState ? client : nullptr;
}

void Runtime::setQuitHandler(std::function<void(int)> quit)
{
    m_control.quit = std::move(quit);
}

// Takes effect only while no client is connected, so the generation cannot change under a live
// connection; otherwise the call does nothing.
void Runtime::startOwnerGenerationAt(quint64 generation)
{
    if (!m_control.connection)
        m_routing.ownerGeneration = generation;
}

} // namespace zolv::engine
