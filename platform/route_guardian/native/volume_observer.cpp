/*
 * Compares each volume notification with the last known state and decides from the difference and
 * the event context who owns the present mute. The session's snapshot supplies the first state,
 * and each comparable notification then replaces it under the lock.
 */
#include "platform/route_guardian/native/volume_observer.h"

#include "platform/route_guardian/native/guardian_event_context.h"

namespace zolv::platform::route_guardian {

using platform::host::kMaxComparedVolumeChannels;

VolumeObserver::VolumeObserver(bool spareWatch)
    : m_spareWatch(spareWatch)
{
}

void VolumeObserver::takeSnapshot(const platform::host::VolumeSnapshot &snapshot)
{
    const std::lock_guard lock(m_lock);
    m_lastMuted = snapshot.muted;
    m_lastMasterLevel = snapshot.master;
    if (snapshot.channels.size() <= kMaxComparedVolumeChannels)
        m_lastChannelLevels = snapshot.channels;
    // Made once; a further snapshot keeps the existing event, so pointers handed out by
    // unmuteEvent stay valid.
    if (m_spareWatch && !m_unmuteEvent)
        m_unmuteEvent = std::make_unique<platform::host::Event>(platform::host::EventReset::Automatic);
}

// A NaN on either side differs, as `!=` says of it.
bool VolumeObserver::changesLastState(const platform::host::VolumeSnapshot &volume) const
{
    // Unequal channel counts return here, which lets the loop below index both vectors.
    if (!(volume.master == m_lastMasterLevel) || volume.channels.size() != m_lastChannelLevels.size())
        return true;
    for (std::size_t channel = 0; channel < volume.channels.size(); ++channel) {
        if (!(volume.channels[channel] == m_lastChannelLevels[channel]))
            return true;
    }
    return false;
}

void VolumeObserver::volumeChanged(const platform::host::VolumeNotification &notification)
{
    const std::lock_guard lock(m_lock);
    m_notifications.fetch_add(1);
    const platform::host::VolumeSnapshot &volume = notification.volume;
    // Levels that cannot be compared: an outside change of unknown kind.
    if (volume.channels.size() > kMaxComparedVolumeChannels) {
        // The last state is left as it was, so the next comparable notification is measured
        // against the older one.
        m_muteOwned.exchange(false);
        return;
    }
    // Must be worked out before the last state is overwritten below. Outside spare mode, if the
    // last state is muted at 0.5, an outside notice of muted at 0.4 counts as volume only and
    // keeps ownership; the same notice again counts as unchanged and drops it.
    const bool changed = changesLastState(volume);
    if (notification.context == kGuardianEventContext) {
        m_ownContextNotifications.fetch_add(1);
        m_muteOwned.exchange(true);
    } else if (volume.muted == m_lastMuted) {
        (changed ? m_externalVolumeOnly : m_externalUnchanged).fetch_add(1);
        // Someone asserting the present state takes the mute over; a volume change alone does not.
        if (!m_spareWatch)
            m_muteOwned.exchange(m_muteOwned.load() && changed);
    } else {
        m_externalMuteChanges.fetch_add(1);
        // An outside mute drops ownership just as an outside unmute does; only the unmute signals
        // the event.
        m_muteOwned.exchange(false);
        if (m_spareWatch && !volume.muted && m_unmuteEvent)
            m_unmuteEvent->set();
    }
    // The guardian's own changes are stored too, so the next outside notice is compared with what
    // they left.
    m_lastMuted = volume.muted;
    m_lastMasterLevel = volume.master;
    m_lastChannelLevels = volume.channels;
}

QJsonObject VolumeObserver::counters() const
{
    // Each value is loaded separately without the lock, so a notification arriving meanwhile may
    // show in some of them only.
    return QJsonObject{
        {QStringLiteral("muteOwned"), muteOwned()},
        {QStringLiteral("notifications"), qint64(notifications())},
        {QStringLiteral("ownContextNotifications"), qint64(ownContextNotifications())},
        {QStringLiteral("externalMuteChanges"), qint64(externalMuteChanges())},
        {QStringLiteral("externalVolumeOnly"), qint64(externalVolumeOnly())},
        {QStringLiteral("externalUnchanged"), qint64(externalUnchanged())},
    };
}

} // namespace zolv::platform::route_guardian
