#pragma once

#include "platform/host/audio/interfaces/endpoint_directory.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zolv::platform::host {
class PulseEndpointDevices;
} // namespace zolv::platform::host

// Tells the engine's thread when the sound server's devices change: a sink or source loaded,
// unloaded, plugged or unplugged, a default moved, the graph between them changed (a loopback
// module, a filter's master), the server gone or back. The server's events arrive on its
// library's thread; each burst (a card profile change sends many) becomes one queued
// call of `changed` on the watcher's thread. While no server answers, a thread of the watcher's own
// tries to connect again once a second, so that a server that comes back is seen without anyone
// asking; its devices then arrive as events. A connection that ends (its devices all go) is
// replaced at once, not at the next second. While the watcher lives it is the only one that
// connects again: a call on the devices that finds no server returns at once. Nothing here makes
// the watcher's thread wait on the server.
//
// Thread use: construct and destroy on the thread that runs `changed` (it needs an event loop).
namespace zolv::engine {

class ServerDeviceWatcher final : public QObject, private platform::host::EndpointObserver
{
    Q_OBJECT

public:
    ServerDeviceWatcher(platform::host::PulseEndpointDevices &devices, std::function<void()> changed,
                        int reconnectIntervalMs = 1000);
    ~ServerDeviceWatcher() override;

private:
    void endpointAdded(const platform::host::EndpointDescription &) override { post(); }
    void endpointRemoved(std::u16string_view) override
    {
        post();
        reconnectNow();
    }
    void endpointStateChanged(std::u16string_view, std::uint32_t) override { post(); }
    void defaultEndpointChanged(platform::host::EndpointFlow, std::uint32_t, std::u16string_view) override { post(); }
    // What an input records may have changed (a loopback loaded, a filter's master learnt).
    void endpointGraphChanged() override { post(); }

    // Any thread: one queued call for every burst of events.
    void post();
    // Queued by name from the server's thread (see post).
    Q_INVOKABLE void deliver();
    // Any thread: the reconnect thread looks at the connection now instead of at its next turn.
    void reconnectNow();
    void reconnectLoop();

    platform::host::PulseEndpointDevices &m_devices;
    std::function<void()> m_changed;
    const int m_reconnectIntervalMs;
    std::atomic<bool> m_posted{false};
    std::mutex m_mutex; // m_stopping, m_lookNow
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_lookNow = false;
    std::thread m_reconnect;
};

} // namespace zolv::engine
