// The Runtime's periodic and deferred work on the main thread: seven timers, the future watchers of
// its background tasks, and the small slot bodies that belong to the Runtime itself.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/runtime/device_discovery_activity.h"

#include <QDateTime>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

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

// True when an endpoint read both times changed its jack state; endpoints read only once do not count.
bool jackChanged(const CaptureJackStates &before, const CaptureJackStates &after)
{
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const auto old = before.constFind(it.key());
        if (old != before.cend() && old.value() != it.value())
            return true;
    }
    return false;
}

// The capture endpoints of an inventory whose jack state is known.
CaptureJackStates jackStatesOf(const QJsonObject &inventory)
{
    CaptureJackStates states;
    for (const QJsonValue &input : inventory.value(QStringLiteral("inputs")).toArray()) {
        const QJsonObject device = input.toObject();
        if (device.value(QStringLiteral("jackState")).isDouble())
            states.insert(device.value(QStringLiteral("id")).toString(), device.value(QStringLiteral("jackState")).toInt());
    }
    return states;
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
    m_inventoryWatcher = new QFutureWatcher<QJsonObject>(this);
    connect(m_inventoryWatcher, &QFutureWatcher<QJsonObject>::finished, this, [this] { deviceInventoryFinished(); });
    connect(&m_discoveryQueueTimer, &QTimer::timeout, this, [this] { runDeviceDiscoveryQueue(); });
}

void Runtime::wireRemainingTimers()
{
    m_externalSourceWatcher = new QFutureWatcher<QJsonObject>(this);
    connect(m_externalSourceWatcher, &QFutureWatcher<QJsonObject>::finished, this, [this] { externalSourcesArrived(); });
    connect(&m_pluginCapturePollTimer, &QTimer::timeout, this, [this] { pollPluginCapture(); });
    connect(&m_capturePumpTimer, &QTimer::timeout, this, [this] { pumpApplicationCaptures(); });
    connect(&m_externalSourceRefreshTimer, &QTimer::timeout, this, [this] { refreshExternalSources(); });
}

void Runtime::stopTimersForTeardown()
{
    if (m_inventoryWatcher)
        m_inventoryWatcher->disconnect(this);
    for (QTimer *timer : {&m_periodicTickTimer, &m_pluginCapturePollTimer, &m_discoveryQueueTimer,
                          &m_externalSourceRefreshTimer, &m_capturePumpTimer})
        timer->stop();
    if (m_externalSourceWatcher)
        m_externalSourceWatcher->disconnect(this);
}

void Runtime::requestDeviceDiscovery()
{
    if (m_drainingForQuit)
        return;
    m_discoveryRequested = true;
    ++m_discoveryRequestCount;
    if (!m_discoveryQueueTimer.isActive())
        m_discoveryQueueTimer.start();
}

void Runtime::runDeviceDiscoveryQueue()
{
    if (!m_discoveryRequested)
        return;
    if (m_seams.deviceWork->isAudioEngaged()) {
        m_discoveryQueueTimer.start();
        return;
    }
    if (!m_discoveryAsynchronous) {
        m_discoveryRequested = false;
        m_deviceInventory = m_seams.discovery->discoverDevices();
        return;
    }
    if (m_drainingForQuit || m_backgroundDeviceTask)
        return;
    m_backgroundDeviceTask = true;
    m_inventoryRequestCount = m_discoveryRequestCount;
    // Only the first task reports how long the start-up discovery waited in the queue.
    const qint64 queuedAtMs = std::exchange(m_firstInventoryTaskStarted, true) ? -1 : m_discoveryQueuedAtMs;
    std::shared_ptr<DeviceDiscovery> discovery = m_seams.discovery;
    // The activity counts from the moment the pass runs: a task still queued when the engine ends
    // has nothing under way that the end would cut short.
    m_inventoryWatcher->setFuture(QtConcurrent::run([discovery, queuedAtMs] {
        const auto activity = DeviceDiscoveryActivity::begin();
        if (queuedAtMs >= 0 && qgetenv("ZOLV_STARTUP_TIMING") == "1") {
            std::fprintf(stderr, "ZolvStartup step=device-discovery-queue elapsedMs=%lld\n",
                         static_cast<long long>(QDateTime::currentMSecsSinceEpoch() - queuedAtMs));
            std::fflush(stderr);
        }
        QJsonObject inventory = discovery->discoverDevices();
        activity->finish();
        return inventory;
    }));
}

void Runtime::deviceInventoryFinished()
{
    m_backgroundDeviceTask = false;
    if (m_drainingForQuit)
        return;
    // A request that came while the task ran makes its result stale: discover again.
    if (!m_discoveryRequested || m_inventoryRequestCount != m_discoveryRequestCount || m_seams.deviceWork->isAudioEngaged()) {
        if (m_discoveryRequested && !m_discoveryQueueTimer.isActive())
            m_discoveryQueueTimer.start();
        return;
    }
    m_deviceInventory = m_inventoryWatcher->result();
    m_discoveryRequested = false;
    m_inventoryConfirmed = true;
    m_watchedJacks = jackStatesOf(m_deviceInventory);
    if (m_watchedJacks.isEmpty())
        m_jackPollTimer.stop();
    else if (!m_jackPollTimer.isActive())
        m_jackPollTimer.start();
    // The state document does not carry the inventory yet, so a push would repeat the last one.
    publishState(false);
}

void Runtime::saveScenesWhenIdle()
{
    if (m_seams.deviceWork->isAudioEngaged() || m_seams.commits->isCapturePending() || m_seams.commits->isSceneStoreRunning()) {
        m_sceneSaveTimer.start();
        return;
    }
    QString error;
    if (!m_seams.scenes->savePanelScenes(error))
        m_errorText = error;
}

void Runtime::scheduleSceneSave()
{
    m_sceneSaveTimer.start();
}

void Runtime::periodicTick()
{
    m_seams.deviceWork->onDeviceWorkChanged();
    m_seams.externalSources->syncMonitorMute();
    publishState(false);
}

void Runtime::pollJacks()
{
    if (m_drainingForQuit || m_discoveryRequested || m_backgroundDeviceTask || m_seams.deviceWork->isAudioEngaged()
        || m_watchedJacks.isEmpty())
        return;
    m_backgroundDeviceTask = true;
    const auto activity = DeviceDiscoveryActivity::begin();
    std::shared_ptr<DeviceDiscovery> discovery = m_seams.discovery;
    const CaptureJackStates watched = m_watchedJacks;
    const QFuture<bool> future = QtConcurrent::run([discovery, activity, watched] {
        const CaptureJackStates current = discovery->readCaptureJacks(watched);
        activity->finish();
        return jackChanged(watched, current);
    });
    m_jackWatcher.setFuture(future);
}

void Runtime::jackResultArrived()
{
    m_backgroundDeviceTask = false;
    if (m_drainingForQuit)
        return;
    if (m_discoveryRequested) {
        if (!m_discoveryQueueTimer.isActive())
            m_discoveryQueueTimer.start();
        return;
    }
    bool changed = false;
    try {
        changed = m_jackWatcher.result();
    } catch (...) {
        changed = false;
    }
    if (changed)
        requestDeviceDiscovery();
}

void Runtime::pollPluginCapture()
{
    if (m_seams.commits->isCapturePending() && m_seams.commits->pluginCaptureFinished())
        m_seams.commits->finishPreparedSessionChange();
}

void Runtime::startApplicationCapturePump(const QStringList &sourceIds)
{
    m_pendingApplicationCaptures = sourceIds;
    if (!m_pendingApplicationCaptures.isEmpty())
        m_capturePumpTimer.start();
}

void Runtime::pumpApplicationCaptures()
{
    if (m_seams.deviceWork->isAudioEngaged())
        return;
    m_seams.externalSources->updateSystemSourceDevice();
    if (m_pendingApplicationCaptures.isEmpty() || !m_audio || !m_audioRunning || m_userEmergency) {
        m_pendingApplicationCaptures.clear();
        m_capturePumpTimer.stop();
        return;
    }
    const QString sourceId = m_pendingApplicationCaptures.takeFirst();
    if (m_applicationSelections.contains(sourceId))
        m_seams.externalSources->refreshProcessTreeCapture(sourceId);
    if (m_pendingApplicationCaptures.isEmpty())
        m_capturePumpTimer.stop();
}

void Runtime::refreshExternalSources()
{
    if (m_drainingForQuit || m_externalSourceWatcher->isRunning())
        return;
    std::shared_ptr<ExternalSources> sources = m_seams.externalSources;
    m_externalSourceWatcher->setFuture(QtConcurrent::run([sources] { return sources->listExternalSources(); }));
}

void Runtime::externalSourcesArrived()
{
    m_externalSources = m_externalSourceWatcher->result();
    startApplicationCapturePump(m_applicationSelections.keys());
    publishState(false);
}

} // namespace zolv::engine
