// The Runtime's periodic and deferred work on the main thread: seven timers, the future watchers of
// its background tasks, and the small slot bodies that belong to the Runtime itself.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/base/audio_host_choice.h"
#include "apps/engine/base/device_discovery_activity.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/external_sources/external_source_refresh_task.h"
#include "apps/engine/external_sources/new_playback_watch.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

namespace zolv::engine {

namespace {

// All periods are in milliseconds. The plug-in capture poll at 16 ms runs about 60 times a second
// while it is active, and the source listing repeats every 10 seconds.
constexpr int kDiscoveryQueueMs = 20;
constexpr int kJackPollMs = 3000;
constexpr int kCapturePumpMs = 150;
constexpr int kPluginCapturePollMs = 16;
constexpr int kExternalSourceRefreshMs = 10000;
constexpr int kPeriodicTickMs = 100;
constexpr int kSceneSaveMs = 300;

// Only configures the timer; starting it is left to the caller. Qt keeps a coarse timer within
// about 5 percent of its interval, so the 100 ms tick may be some 5 ms off and the 10 s refresh
// some 500 ms. Nothing here may rely on exact spacing.
void setUp(QTimer &timer, int intervalMs, bool singleShot)
{
    timer.setInterval(intervalMs);
    timer.setSingleShot(singleShot);
    timer.setTimerType(Qt::CoarseTimer);
}

} // namespace

const QTimer &Runtime::timer(RuntimeTimer which) const
{
    // The switch has no default, so a compiler that checks enum switches can point out a new
    // RuntimeTimer value without a case. The return after it only serves a value outside the enum.
    switch (which) {
    case RuntimeTimer::DiscoveryQueue: return m_discovery.queueTimer;
    case RuntimeTimer::JackPoll: return m_discovery.jackPollTimer;
    case RuntimeTimer::ApplicationCapturePump: return m_applicationSources.capturePumpTimer;
    case RuntimeTimer::PluginCapturePoll: return m_timers.pluginCapturePoll;
    case RuntimeTimer::ExternalSourceRefresh: return m_applicationSources.refreshTimer;
    case RuntimeTimer::PeriodicTick: return m_timers.periodicTick;
    case RuntimeTimer::DeferredSceneSave: return m_timers.sceneSave;
    }
    return m_timers.periodicTick;
}

// Sets the interval and mode of all seven timers but connects only four of them;
// wireRemainingTimers connects the plug-in poll, the capture pump and the source refresh. A timer
// started before its connection exists would fire without effect.
void Runtime::wireTimersAndSignals()
{
    setUp(m_discovery.queueTimer, kDiscoveryQueueMs, true);
    setUp(m_discovery.jackPollTimer, kJackPollMs, false);
    setUp(m_applicationSources.capturePumpTimer, kCapturePumpMs, false);
    setUp(m_timers.pluginCapturePoll, kPluginCapturePollMs, false);
    setUp(m_applicationSources.refreshTimer, kExternalSourceRefreshMs, false);
    setUp(m_timers.periodicTick, kPeriodicTickMs, false);
    setUp(m_timers.sceneSave, kSceneSaveMs, true);

    connect(&m_timers.sceneSave, &QTimer::timeout, this, [this] { saveScenesWhenIdle(); });
    connect(&m_timers.periodicTick, &QTimer::timeout, this, [this] { periodicTick(); });
    // The periodic tick is the only timer this function starts itself. It first fires once the
    // event loop runs, so the connections below are in place by then.
    m_timers.periodicTick.start();
    connectControlServer();
    connect(&m_discovery.jackPollTimer, &QTimer::timeout, this, [this] { pollJacks(); });
    connect(&m_discovery.jackWatcher, &QFutureWatcher<bool>::finished, this, [this] { jackResultArrived(); });
    // The Runtime is the parent and so deletes the watcher. Teardown tests the pointer for null
    // because it may run before this line has.
    m_discovery.inventoryWatcher = new QFutureWatcher<DeviceInventoryResult>(this);
    connect(m_discovery.inventoryWatcher, &QFutureWatcher<DeviceInventoryResult>::finished, this, [this] { onDeviceInventoryFinished(); });
    connect(&m_discovery.queueTimer, &QTimer::timeout, this, [this] { onDiscoveryTimer(); });
}

void Runtime::wireRemainingTimers()
{
    // The watcher has to exist before a refresh can be asked for: refreshExternalSources uses it
    // without a null test, and both the refresh timer and the new playback watch created below
    // lead there.
    m_applicationSources.refreshWatcher = new QFutureWatcher<QJsonObject>(this);
    connect(m_applicationSources.refreshWatcher, &QFutureWatcher<QJsonObject>::finished, this, [this] { externalSourcesArrived(); });
    connect(&m_timers.pluginCapturePoll, &QTimer::timeout, this, [this] { pollPluginCapture(); });
    connect(&m_applicationSources.capturePumpTimer, &QTimer::timeout, this, [this] { pumpApplicationCaptures(); });
    connect(&m_applicationSources.refreshTimer, &QTimer::timeout, this, [this] { refreshExternalSources(); });
    // A relaunched application is found when its stream opens, not only at the listing's period.
    if (const AudioHostChoice *host = audioHostChoice(); host && host->server)
        m_applicationSources.newPlaybackWatch = std::make_unique<NewPlaybackWatch>(*host->server, [this] { refreshExternalSourcesForNewPlayback(); });
}

void Runtime::stopTimersForTeardown()
{
    // Disconnecting neither cancels nor waits for the background task. It only ensures that a
    // result arriving during teardown no longer calls into the Runtime.
    if (m_discovery.inventoryWatcher)
        m_discovery.inventoryWatcher->disconnect(this);
    // Both watches go before the timers are stopped, so that neither can call back and begin new
    // work behind the teardown.
    m_discovery.deviceChangeWatcher.reset();
    m_applicationSources.newPlaybackWatch.reset();
    for (QTimer *timer : {&m_timers.periodicTick, &m_timers.pluginCapturePoll, &m_discovery.queueTimer,
                          &m_applicationSources.refreshTimer, &m_applicationSources.capturePumpTimer})
        timer->stop();
    if (m_applicationSources.refreshWatcher)
        m_applicationSources.refreshWatcher->disconnect(this);
}

void Runtime::saveScenesWhenIdle()
{
    // A held routing write may be a scene switch whose scene is not in force yet.
    if (m_seams.deviceWork->isAudioEngaged() || isCapturePending() || isSceneStoreRunning() || isRoutingWriteHeld()) {
        // The timer is single shot, so a save that cannot run now must arm it again. The attempt
        // repeats about every 300 ms until none of the four conditions holds, and the wish to save
        // is not lost.
        m_timers.sceneSave.start();
        return;
    }
    // Written off this thread as a client's save is; the client's later commands wait behind it.
    const QString op = QStringLiteral("deferredSceneSave");
    // No client waits for this save, so a failure to store is kept in m_errorText and the callback
    // returns an empty object either way.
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
    // Starting a running QTimer restarts its interval, which merges a burst of changes into one
    // save. With changes at 0, 100 and 200 ms the save is tried once, at about 500 ms.
    m_timers.sceneSave.start();
}

void Runtime::periodicTick()
{
    // The fault tick runs the wake handling among its own steps.
    if (m_boundDeviceWork.faultTick) {
        // With a fault tick bound, the whole sequence is left to it; the other branch runs the
        // steps directly. Doing both would handle the same tick twice.
        m_boundDeviceWork.faultTick->onDeviceWorkChanged();
    } else {
        m_seams.deviceWork->onDeviceWorkChanged();
        commitWorkspaceImport();
        resumeAfterWake();
    }
    // The mute is brought up to date before publishing, since the state document reads the monitor
    // mute status.
    syncMonitorMute();
    publishState(false);
}

void Runtime::pollPluginCapture()
{
    // At most one of the three kinds of work below is handled per poll. A prepared change that is
    // ready to run goes first, then a capture of another kind, and last the capture held by the
    // commits.
    if (preparedChangeWantsRun()) {
        finishPreparedSessionChange();
        return;
    }
    if (const std::shared_ptr<PluginCapture> &capture = preparedChanges().capture;
        capture && !isPreparedChangeKind(capture->kind)) {
        // While audio is engaged only the budgets of an exit can still end a capture.
        if (!m_seams.deviceWork->isAudioEngaged() || capture->kind == QLatin1String("shutdown") || capture->wakeStates)
            finishPluginStateCapture();
        // Returns even when the capture was not finished in this poll, so the commits' capture
        // waits as long as this one exists.
        return;
    }
    if (m_seams.commits->isCapturePending() && m_seams.commits->pluginCaptureFinished())
        m_seams.commits->finishPreparedSessionChange();
}

void Runtime::startApplicationCapturePump(const QStringList &sourceIds)
{
    // The new list replaces the queue and is not added to it, so ids left over from an earlier
    // listing are dropped. An empty list does not stop a running pump; its next run sees the empty
    // queue and stops the timer.
    m_applicationSources.pendingCaptures = sourceIds;
    if (!m_applicationSources.pendingCaptures.isEmpty())
        armApplicationCapturePump();
}

void Runtime::armApplicationCapturePump()
{
    // A running timer is left alone, because start would begin its 150 ms anew and frequent calls
    // could keep putting the next pump off.
    if (!m_applicationSources.capturePumpTimer.isActive())
        m_applicationSources.capturePumpTimer.start();
}

// Refreshes at most one source per run, which spreads the work: three queued sources are handled
// about 150, 300 and 450 ms after the timer starts.
void Runtime::pumpApplicationCaptures()
{
    // The queue and the timer stay as they are, so the same source is tried again at the next run,
    // once the device work is no longer engaged.
    if (m_seams.deviceWork->isAudioEngaged())
        return;
    m_seams.externalSources->updateSystemSourceDevice();
    // Audio runs through the Runtime's own device work or an engine handed to it.
    const bool audioRunning = m_audioState.running || (m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->audioRunning);
    QStringList *fastRecoveries = m_boundDeviceWork.faultTick ? &m_boundDeviceWork.faultTick->applicationSources().fastRecoveryList : nullptr;
    // Without running audio, or during the user's emergency stop, the whole queue is given up and
    // not kept for later. The fast recovery list is emptied with it, so no request remains after
    // the pump has stopped.
    if (m_applicationSources.pendingCaptures.isEmpty() || !runningEngine() || !audioRunning || m_audioState.userEmergency) {
        m_applicationSources.pendingCaptures.clear();
        if (fastRecoveries)
            fastRecoveries->clear();
        m_applicationSources.capturePumpTimer.stop();
        return;
    }
    const QString sourceId = m_applicationSources.pendingCaptures.takeFirst();
    if (fastRecoveries)
        fastRecoveries->removeAll(sourceId);
    // A source deselected while it waited is skipped, though it still uses up this run.
    if (m_applicationSources.selections.contains(sourceId))
        m_seams.externalSources->refreshProcessTreeCapture(sourceId);
    // Stops in the run that took the last id, which saves one more run just to find the queue
    // empty.
    if (m_applicationSources.pendingCaptures.isEmpty())
        m_applicationSources.capturePumpTimer.stop();
}

void Runtime::refreshExternalSources()
{
    // A refresh refused here is not remembered; the next timer period or a new stream asks again.
    // The running test also keeps setFuture from replacing a listing whose result has not arrived.
    if (m_control.drainingForQuit || m_applicationSources.refreshWatcher->isRunning() || m_seams.deviceWork->isAudioEngaged())
        return;
    // The task on the pool holds its own shared pointers, so the sources and the activity stay
    // alive until it ends, even if the Runtime lets go of them first. The activity begins here, on
    // the main thread, and so also covers the time the task waits for a pool thread.
    std::shared_ptr<ExternalSources> sources = m_seams.externalSources;
    std::shared_ptr<DeviceDiscoveryActivity> activity = DeviceDiscoveryActivity::begin();
    m_applicationSources.refreshWatcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [sources, activity] {
        return externalSourceRefreshTaskBody(*sources, *activity);
    }));
}

void Runtime::refreshExternalSourcesForNewPlayback()
{
    if (m_applicationSources.refreshWatcher->isRunning()) {
        // The running listing may have been taken before the stream opened.
        m_applicationSources.refreshAgain = true;
        return;
    }
    refreshExternalSources();
}

void Runtime::externalSourcesArrived()
{
    m_applicationSources.listing = m_applicationSources.refreshWatcher->result();
    // Each finished listing queues all selected sources again, so their captures are refreshed
    // even when the listing itself has not changed.
    startApplicationCapturePump(m_applicationSources.selections.keys());
    publishState(false);
    // The flag is cleared before the new refresh starts. Three streams opening during one listing
    // therefore cause one repeat and not three, and a stream opening during the repeat can set the
    // flag again.
    if (std::exchange(m_applicationSources.refreshAgain, false))
        refreshExternalSources();
}

} // namespace zolv::engine
