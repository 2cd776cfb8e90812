// The Runtime's periodic and deferred work on the main thread: seven timers, the future watchers of
// its background tasks, and the small slot bodies that belong to the Runtime itself.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/base/device_discovery_activity.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/external_sources/external_source_refresh_task.h"
#include "apps/engine/external_sources/new_playback_watch.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "platform/host/pulse/pulse_endpoint_devices.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace zolv::engine {

namespace {

constexpr int kDiscoveryQueueMs = 20;
constexpr int kJackPollMs = 3000;
constexpr int kCapturePumpMs = 150;
constexpr int kPluginCapturePollMs = 16;
constexpr int kExternalSourceRefreshMs = 10000;
constexpr int kPeriodicTickMs = 100;
constexpr int kSceneSaveMs = 300;

void setUp(QTimer &timer, int intervalMs, bool singleShot)
{
    timer.setInterval(intervalMs);
    timer.setSingleShot(singleShot);
    timer.setTimerType(Qt::CoarseTimer);
}

} // namespace

const QTimer &Runtime::timer(RuntimeTimer which) const
{
    switch (which) {
    case RuntimeTimer::DiscoveryQueue: return m_discoveryQueueTimer;
    case RuntimeTimer::JackPoll: return m_jackPollTimer;
    case RuntimeTimer::ApplicationCapturePump: return m_capturePumpTimer;
    case RuntimeTimer::PluginCapturePoll: return m_pluginCapturePollTimer;
    case RuntimeTimer::ExternalSourceRefresh: return m_externalSourceRefreshTimer;
    case RuntimeTimer::PeriodicTick: return m_periodicTickTimer;
    case RuntimeTimer::DeferredSceneSave: return m_sceneSaveTimer;
    }
    return m_periodicTickTimer;
}

void Runtime::wireTimersAndSignals()
{
    setUp(m_discoveryQueueTimer, kDiscoveryQueueMs, true);
    setUp(m_jackPollTimer, kJackPollMs, false);
    setUp(m_capturePumpTimer, kCapturePumpMs, false);
    setUp(m_pluginCapturePollTimer, kPluginCapturePollMs, false);
    setUp(m_externalSourceRefreshTimer, kExternalSourceRefreshMs, false);
    setUp(m_periodicTickTimer, kPeriodicTickMs, false);
    setUp(m_sceneSaveTimer, kSceneSaveMs, true);

    connect(&m_sceneSaveTimer, &QTimer::timeout, this, [this] { saveScenesWhenIdle(); });
    connect(&m_periodicTickTimer, &QTimer::timeout, this, [this] { periodicTick(); });
    m_periodicTickTimer.start();
    connectControlServer();
    connect(&m_jackPollTimer, &QTimer::timeout, this, [this] { pollJacks(); });
    connect(&m_jackWatcher, &QFutureWatcher<bool>::finished, this, [this] { jackResultArrived(); });
    m_inventoryWatcher = new QFutureWatcher<DeviceInventoryResult>(this);
    connect(m_inventoryWatcher, &QFutureWatcher<DeviceInventoryResult>::finished, this, [this] { onDeviceInventoryFinished(); });
    connect(&m_discoveryQueueTimer, &QTimer::timeout, this, [this] { onDiscoveryTimer(); });
}

void Runtime::wireRemainingTimers()
{
    m_externalSourceWatcher = new QFutureWatcher<QJsonObject>(this);
    connect(m_externalSourceWatcher, &QFutureWatcher<QJsonObject>::finished, this, [this] { externalSourcesArrived(); });
    connect(&m_pluginCapturePollTimer, &QTimer::timeout, this, [this] { pollPluginCapture(); });
    connect(&m_capturePumpTimer, &QTimer::timeout, this, [this] { pumpApplicationCaptures(); });
    connect(&m_externalSourceRefreshTimer, &QTimer::timeout, this, [this] { refreshExternalSources(); });
    // A relaunched application is found when its stream opens, not only at the listing's period.
    if (const AudioHostChoice *host = audioHostChoice(); host && host->server)
        m_newPlaybackWatch = std::make_unique<NewPlaybackWatch>(*host->server, [this] { refreshExternalSourcesForNewPlayback(); });
}

void Runtime::stopTimersForTeardown()
{
    if (m_inventoryWatcher)
        m_inventoryWatcher->disconnect(this);
    m_deviceChangeWatcher.reset();
    m_newPlaybackWatch.reset();
    for (QTimer *timer : {&m_periodicTickTimer, &m_pluginCapturePollTimer, &m_discoveryQueueTimer,
                          &m_externalSourceRefreshTimer, &m_capturePumpTimer})
        timer->stop();
    if (m_externalSourceWatcher)
        m_externalSourceWatcher->disconnect(this);
}

void Runtime::saveScenesWhenIdle()
{
    // A held routing write may be a scene switch whose scene is not in force yet.
    if (m_seams.deviceWork->isAudioEngaged() || isCapturePending() || isSceneStoreRunning() || isRoutingWriteHeld()) {
        m_sceneSaveTimer.start();
        return;
    }
    // Written off this thread as a client's save is; the client's later commands wait behind it.
    const QString op = QStringLiteral("deferredSceneSave");
    runHoldingRoutingWrites(op, [this, &op] {
        return savePanelScenesThen(op, [this](bool stored, const QString &error) {
            if (!stored)
                m_errorText = error;
            return QJsonObject();
        });
    });
}

void Runtime::scheduleSceneSave()
{
    m_sceneSaveTimer.start();
}

void Runtime::periodicTick()
{
    // The fault tick runs the wake handling among its own steps.
    if (m_faultTick) {
        m_faultTick->onDeviceWorkChanged();
    } else {
        m_seams.deviceWork->onDeviceWorkChanged();
        commitWorkspaceImport();
        resumeAfterWake();
    }
    syncMonitorMute();
    publishState(false);
}

void Runtime::pollPluginCapture()
{
    if (preparedChangeWantsRun()) {
        finishPreparedSessionChange();
        return;
    }
    if (const std::shared_ptr<PluginCapture> &capture = preparedChanges().capture;
        capture && !isPreparedChangeKind(capture->kind)) {
        // While audio is engaged only the budgets of an exit can still end a capture.
        if (!m_seams.deviceWork->isAudioEngaged() || capture->kind == QLatin1String("shutdown") || capture->wakeStates)
            finishPluginStateCapture();
        return;
    }
    if (m_seams.commits->isCapturePending() && m_seams.commits->pluginCaptureFinished())
        m_seams.commits->finishPreparedSessionChange();
}

void Runtime::startApplicationCapturePump(const QStringList &sourceIds)
{
    m_pendingApplicationCaptures = sourceIds;
    if (!m_pendingApplicationCaptures.isEmpty())
        armApplicationCapturePump();
}

void Runtime::armApplicationCapturePump()
{
    if (!m_capturePumpTimer.isActive())
        m_capturePumpTimer.start();
}

void Runtime::pumpApplicationCaptures()
{
    if (m_seams.deviceWork->isAudioEngaged())
        return;
    m_seams.externalSources->updateSystemSourceDevice();
    // Audio runs through the Runtime's own device work or an engine handed to it.
    const bool audioRunning = m_audioRunning || (m_audioDeviceControl && m_audioDeviceControl->audioRunning);
    QStringList *fastRecoveries = m_faultTick ? &m_faultTick->applicationSources().fastRecoveryList : nullptr;
    if (m_pendingApplicationCaptures.isEmpty() || !runningEngine() || !audioRunning || m_userEmergency) {
        m_pendingApplicationCaptures.clear();
        if (fastRecoveries)
            fastRecoveries->clear();
        m_capturePumpTimer.stop();
        return;
    }
    const QString sourceId = m_pendingApplicationCaptures.takeFirst();
    if (fastRecoveries)
        fastRecoveries->removeAll(sourceId);
    if (m_applicationSelections.contains(sourceId))
        m_seams.externalSources->refreshProcessTreeCapture(sourceId);
    if (m_pendingApplicationCaptures.isEmpty())
        m_capturePumpTimer.stop();
}

void Runtime::refreshExternalSources()
{
    if (m_drainingForQuit || m_externalSourceWatcher->isRunning() || m_seams.deviceWork->isAudioEngaged())
        return;
    std::shared_ptr<ExternalSources> sources = m_seams.externalSources;
    std::shared_ptr<DeviceDiscoveryActivity> activity = DeviceDiscoveryActivity::begin();
    m_externalSourceWatcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [sources, activity] {
        return externalSourceRefreshTaskBody(*sources, *activity);
    }));
}

void Runtime::refreshExternalSourcesForNewPlayback()
{
    if (m_externalSourceWatcher->isRunning()) {
        // The running listing may have been taken before the stream opened.
        m_externalSourceRefreshAgain = true;
        return;
    }
    refreshExternalSources();
}

void Runtime::externalSourcesArrived()
{
    m_externalSources = m_externalSourceWatcher->result();
    startApplicationCapturePump(m_applicationSelections.keys());
    publishState(false);
    if (std::exchange(m_externalSourceRefreshAgain, false))
        refreshExternalSources();
}

} // namespace zolv::engine
