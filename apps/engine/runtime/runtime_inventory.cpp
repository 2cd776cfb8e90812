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
    if (m_discoverySuspended)
        return;
    m_discoveryPending = true;
    ++m_discoveryGeneration;
    if (!m_discoveryQueueTimer.isActive())
        m_discoveryQueueTimer.start();
}

void Runtime::onDiscoveryTimer()
{
    if (!m_discoveryPending)
        return;
    // Devices held by a start, a session or a retirement are not enumerated: wait for them.
    if (m_seams.deviceWork->isAudioEngaged()) {
        m_discoveryQueueTimer.start();
        return;
    }
    if (!m_productDiscovery) {
        m_discoveryPending = false;
        refreshDeviceInventory();
        return;
    }
    // The request stays pending: a running task's completion, or the jack reading's, queues it again.
    if (m_discoverySuspended || m_discoveryTaskInFlight)
        return;
    m_discoveryRequestSnapshot = discoveryRequestContext();
    m_discoveryTaskInFlight = true;
    m_inventoryWatcher->setFuture(launchInventoryTask(m_seams.discovery, DeviceDiscoveryActivity::begin(),
                                                      QDateTime::currentMSecsSinceEpoch()));
}

DiscoveryRequestSnapshot Runtime::discoveryRequestContext() const
{
    return DiscoveryRequestSnapshot{m_discoveryGeneration,
                                    m_routing.ownerGeneration,
                                    m_ownershipClaim.releasedSequence(),
                                    m_routing.bindingRevision,
                                    m_routing.sessionRevision,
                                    m_audioRunning,
                                    m_mix.emergency,
                                    m_routing.deviceInventory};
}

void Runtime::onDeviceInventoryFinished()
{
    m_discoveryTaskInFlight = false;
    if (!m_discoveryPending || m_discoverySuspended)
        return;
    // Judged before and after taking the result: the fallback pass and the watcher run in between.
    const auto stale = [this] {
        return discoveryRequestContext() != m_discoveryRequestSnapshot || m_seams.deviceWork->isAudioEngaged();
    };
    if (stale()) {
        m_discoveryQueueTimer.start();
        return;
    }
    try {
        const DeviceInventoryResult result = m_inventoryWatcher->result();
        const QJsonObject inventory = result.complete ? result.inventory : m_seams.discovery->discoverDevices(result.nativeFacts);
        if (m_productDiscovery && !m_deviceChangeWatcher)
            m_deviceChangeWatcher = m_seams.discovery->watchDeviceChanges([this] { onAudioDevicesChanged(); });
        if (stale()) {
            m_discoveryQueueTimer.start();
            return;
        }
        m_discoveryPending = false;
        m_inventoryReady = true;
        m_discoveryError.clear();
        m_discoveryWarning = result.warning;
        if (m_productDiscovery) {
            m_jackWatch = buildJackWatchMap(inventory);
            if (m_jackWatch.isEmpty())
                m_jackPollTimer.stop();
            else if (!m_jackPollTimer.isActive())
                m_jackPollTimer.start();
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
    m_discoveryPending = false;
    m_inventoryReady = false;
    m_discoveryError = QStringLiteral("设备发现尚未完成，请重新检查设备");
    publishState(true);
}

void Runtime::pollJacks()
{
    if (m_discoverySuspended || m_discoveryPending || m_discoveryTaskInFlight || m_seams.deviceWork->isAudioEngaged()
        || m_jackWatch.isEmpty())
        return;
    m_discoveryTaskInFlight = true;
    std::shared_ptr<DeviceDiscovery> discovery = m_seams.discovery;
    m_jackWatcher.setFuture(QtConcurrent::run([discovery, activity = DeviceDiscoveryActivity::begin(), watched = m_jackWatch] {
        const DeviceDiscoveryActivityEnd end(*activity);
        return jackChanged(watched, discovery->readCaptureJacks(watched));
    }));
}

void Runtime::jackResultArrived()
{
    m_discoveryTaskInFlight = false;
    if (m_discoverySuspended)
        return;
    if (m_discoveryPending) {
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
        onAudioDevicesChanged();
}

} // namespace zolv::engine
