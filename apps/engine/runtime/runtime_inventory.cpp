// The Runtime's device inventory: the debounced discovery queue, the background inventory task and
// the acceptance of its result, the device-change watcher and the jack watch. Everything here runs
// on the main thread; only the pass and the jack reading run on the global thread pool.

#include "apps/engine/runtime/runtime.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

namespace zolv::engine {

namespace {

// True when an endpoint read both times changed its jack state; endpoints read only once do not count.
bool jackChanged(const JackWatch &before, const JackWatch &after)
{
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const auto old = before.constFind(it.key());
        if (old != before.cend() && old.value() != it.value())
            return true;
    }
    return false;
}

} // namespace

void Runtime::requestDeviceDiscovery()
{
    onAudioDevicesChanged();
}

void Runtime::onAudioDevicesChanged()
{
    if (m_discovery.suspended)
        return;
    m_discovery.pending = true;
    ++m_discovery.generation;
    if (!m_discovery.queueTimer.isActive())
        m_discovery.queueTimer.start();
}

void Runtime::onDiscoveryTimer()
{
    if (!m_discovery.pending)
        return;
    // Devices held by a start, a session or a retirement are not enumerated: wait for them.
    if (m_seams.deviceWork->isAudioEngaged()) {
        m_discovery.queueTimer.start();
        return;
    }
    if (!m_productDiscovery) {
        m_discovery.pending = false;
        refreshDeviceInventory();
        return;
    }
    // The request stays pending: a running task's completion, or the jack reading's, queues it again.
    if (m_discovery.suspended || m_discovery.taskInFlight)
        return;
    m_discovery.requestSnapshot = discoveryRequestContext();
    m_discovery.taskInFlight = true;
    m_discovery.inventoryWatcher->setFuture(launchInventoryTask(m_seams.discovery, DeviceDiscoveryActivity::begin(),
                                                      QDateTime::currentMSecsSinceEpoch()));
}

DiscoveryRequestSnapshot Runtime::discoveryRequestContext() const
{
    return DiscoveryRequestSnapshot{m_discovery.generation,
                                    m_routing.ownerGeneration,
                                    m_audioState.ownershipClaim.releasedSequence(),
                                    m_routing.bindingRevision,
                                    m_routing.sessionRevision,
                                    m_audioState.running,
                                    m_mixState.settings.emergency,
                                    m_routing.deviceInventory};
}

void Runtime::onDeviceInventoryFinished()
{
    m_discovery.taskInFlight = false;
    if (!m_discovery.pending || m_discovery.suspended)
        return;
    // Judged before and after taking the result: the fallback pass and the watcher run in between.
    const auto stale = [this] {
        return discoveryRequestContext() != m_discovery.requestSnapshot || m_seams.deviceWork->isAudioEngaged();
    };
    if (stale()) {
        m_discovery.queueTimer.start();
        return;
    }
    try {
        const DeviceInventoryResult result = m_discovery.inventoryWatcher->result();
        const QJsonObject inventory = result.complete ? result.inventory : m_seams.discovery->discoverDevices(result.nativeFacts);
        if (m_productDiscovery && !m_discovery.deviceChangeWatcher)
            m_discovery.deviceChangeWatcher = m_seams.discovery->watchDeviceChanges([this] { onAudioDevicesChanged(); });
        if (stale()) {
            m_discovery.queueTimer.start();
            return;
        }
        m_discovery.pending = false;
        m_discovery.inventoryReady = true;
        m_discovery.error.clear();
        m_discovery.warning = result.warning;
        if (m_productDiscovery) {
            m_discovery.jackWatch = buildJackWatchMap(inventory);
            if (m_discovery.jackWatch.isEmpty())
                m_discovery.jackPollTimer.stop();
            else if (!m_discovery.jackPollTimer.isActive())
                m_discovery.jackPollTimer.start();
        }
        acceptDeviceInventory(inventory);
        publishState(true);
    } catch (...) {
        failDeviceDiscovery();
    }
}

void Runtime::refreshDeviceInventory()
{
    try {
        acceptDeviceInventory(m_seams.discovery->discoverDevices());
    } catch (...) {
        failDeviceDiscovery();
    }
}

void Runtime::acceptDeviceInventory(const QJsonObject &inventory)
{
    const QJsonObject previous = std::exchange(m_routing.deviceInventory, inventory);
    // The input recovery reads the flag (the first inventory reports no arrivals); it ends with the call.
    const auto firstInventoryDone = qScopeGuard([this] { m_routing.firstInventoryPending = false; });
    m_seams.inputRecovery->recoverInputs(previous, inventory);
}

void Runtime::failDeviceDiscovery()
{
    // No retry of its own: the next device change, resume or rediscovery request runs the pass again.
    m_discovery.pending = false;
    m_discovery.inventoryReady = false;
    m_discovery.error = QStringLiteral("设备发现尚未完成，请重新检查设备");
    publishState(true);
}

void Runtime::pollJacks()
{
    if (m_discovery.suspended || m_discovery.pending || m_discovery.taskInFlight || m_seams.deviceWork->isAudioEngaged()
        || m_discovery.jackWatch.isEmpty())
        return;
    m_discovery.taskInFlight = true;
    std::shared_ptr<DeviceDiscovery> discovery = m_seams.discovery;
    m_discovery.jackWatcher.setFuture(QtConcurrent::run([discovery, activity = DeviceDiscoveryActivity::begin(), watched = m_discovery.jackWatch] {
        const DeviceDiscoveryActivityEnd end(*activity);
        return jackChanged(watched, discovery->readCaptureJacks(watched));
    }));
}

void Runtime::jackResultArrived()
{
    m_discovery.taskInFlight = false;
    if (m_discovery.suspended)
        return;
    if (m_discovery.pending) {
        if (!m_discovery.queueTimer.isActive())
            m_discovery.queueTimer.start();
        return;
    }
    bool changed = false;
    try {
        changed = m_discovery.jackWatcher.result();
    } catch (...) {
        changed = false;
    }
    if (changed)
        onAudioDevicesChanged();
}

} // namespace zolv::engine
