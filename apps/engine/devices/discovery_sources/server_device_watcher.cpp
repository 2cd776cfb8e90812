#include "apps/engine/devices/discovery_sources/server_device_watcher.h"

#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include <QMetaObject>

#include <chrono>

namespace zolv::engine {

ServerDeviceWatcher::ServerDeviceWatcher(platform::host::PulseEndpointDevices &devices, std::function<void()> changed,
                                         int reconnectIntervalMs)
    : m_devices(devices)
    , m_changed(std::move(changed))
    , m_reconnectIntervalMs(reconnectIntervalMs)
{
    m_devices.addObserver(this);
    // Only this watcher's thread connects again: the engine's thread, reading the devices, never
    // waits for a server that does not answer yet.
    m_devices.setReconnectOnUse(false);
    m_reconnect = std::thread([this] { reconnectLoop(); });
}

ServerDeviceWatcher::~ServerDeviceWatcher()
{
    // Removal waits for an observer call in progress; queued calls die with this object.
    m_devices.removeObserver(this);
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_reconnect.join();
    m_devices.setReconnectOnUse(true);
}

void ServerDeviceWatcher::post()
{
    if (m_posted.exchange(true, std::memory_order_acq_rel))
        return;
    // By name, so that Qt alone makes and runs the queued call: a functor made on the server's thread
    // and run on this one would be ordered only by Qt's event queue, which the thread sanitizer cannot see.
    QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection);
}

void ServerDeviceWatcher::deliver()
{
    m_posted.store(false, std::memory_order_release);
    if (m_changed)
        m_changed();
}

void ServerDeviceWatcher::reconnectNow()
{
    {
        const std::lock_guard lock(m_mutex);
        m_lookNow = true;
    }
    m_wake.notify_all();
}

void ServerDeviceWatcher::reconnectLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait_for(lock, std::chrono::milliseconds(m_reconnectIntervalMs), [this] { return m_stopping || m_lookNow; });
        if (m_stopping)
            return;
        m_lookNow = false;
        lock.unlock();
        // A new server's devices arrive through the observer, as a plug-in would.
        if (!m_devices.connected())
            m_devices.connect();
        lock.lock();
        // A loss removes every device, each waking this thread: those wakes were for this attempt.
        m_lookNow = false;
    }
}

} // namespace zolv::engine
