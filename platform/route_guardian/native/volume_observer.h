#pragma once

#include "platform/host/audio/interfaces/route_endpoints.h"
#include "platform/host/timing/event.h"

#include <QJsonObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zolv::platform::route_guardian {

// The change listener of a lease's ingress volume control. It tells the guardian's own changes
// (those that carry the guardian event context) from everybody else's and keeps the one flag the
// guardian relies on: whether the endpoint's present mute is still the guardian's doing. In
// physical-spare mode an outside unmute also signals unmuteEvent. Shared ownership stands in for
// a reference count: the session and the endpoints' watch each hold it.
//
// Thread use: volumeChanged on the endpoints' notification thread; the rest from the session's
// thread. The counters and muteOwned are read without the lock; muteOwned is written by atomic
// exchange on both threads. The last state is written by the session only before the watch starts.
class VolumeObserver final : public platform::host::VolumeListener
{
public:
    explicit VolumeObserver(bool spareWatch);

    // The session's snapshot at open, before the watch starts; the unmute event is made here in
    // physical-spare mode. More than 64 channels are not taken.
    void takeSnapshot(const platform::host::VolumeSnapshot &snapshot);

    void volumeChanged(const platform::host::VolumeNotification &notification) override;

    bool spareWatch() const { return m_spareWatch; }
    bool muteOwned() const { return m_muteOwned.load(); }
    // One atomic exchange; the previous value.
    bool exchangeMuteOwned(bool owned) { return m_muteOwned.exchange(owned); }
    // Auto-reset, unsignalled at first; null outside physical-spare mode.
    platform::host::Event *unmuteEvent() const { return m_unmuteEvent.get(); }

    std::uint32_t notifications() const { return m_notifications.load(); }
    std::uint32_t ownContextNotifications() const { return m_ownContextNotifications.load(); }
    std::uint32_t externalMuteChanges() const { return m_externalMuteChanges.load(); }
    std::uint32_t externalVolumeOnly() const { return m_externalVolumeOnly.load(); }
    std::uint32_t externalUnchanged() const { return m_externalUnchanged.load(); }
    // {"muteOwned", "notifications", "ownContextNotifications", "externalMuteChanges",
    // "externalVolumeOnly", "externalUnchanged"}.
    QJsonObject counters() const;

private:
    bool changesLastState(const platform::host::VolumeSnapshot &volume) const;

    const bool m_spareWatch;
    std::unique_ptr<platform::host::Event> m_unmuteEvent;
    std::mutex m_lock; // the last state
    bool m_lastMuted = false;
    float m_lastMasterLevel = 0.0f;
    std::vector<float> m_lastChannelLevels;
    std::atomic<bool> m_muteOwned{false};
    std::atomic<std::uint32_t> m_notifications{0};
    std::atomic<std::uint32_t> m_ownContextNotifications{0};
    std::atomic<std::uint32_t> m_externalMuteChanges{0};
    std::atomic<std::uint32_t> m_externalVolumeOnly{0};
    std::atomic<std::uint32_t> m_externalUnchanged{0};
};

} // namespace zolv::platform::route_guardian
