#pragma once

#include "platform/host/audio/interfaces/endpoint_directory.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>

// Tells the engine's thread when a process opens a playback stream on the machine, so that the
// external-source listing (and with it the selected applications that start again) follows a new
// player at once instead of at the listing's next period; the engine's own streams are left out. The
// endpoints' sessions arrive on their own thread; each burst becomes one queued call of `appeared`.
//
// Thread use: construct and destroy on the thread that runs `appeared` (it needs an event loop).
namespace zolv::engine {

class NewPlaybackWatch final : public QObject, private platform::host::EndpointObserver
{
    Q_OBJECT

public:
    NewPlaybackWatch(platform::host::EndpointDirectory &endpoints, std::function<void()> appeared);
    ~NewPlaybackWatch() override;

private:
    void sessionCreated(std::u16string_view endpointId, std::uint32_t pid) override;
    // Queued by name from the endpoints' thread (see sessionCreated).
    Q_INVOKABLE void deliver();

    platform::host::EndpointDirectory &m_endpoints;
    std::function<void()> m_appeared;
    const std::uint32_t m_ownPid;
    std::atomic<bool> m_posted{false};
};

} // namespace zolv::engine
