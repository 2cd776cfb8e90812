/*
 * Passes injected announcements straight to the stored handler, with m_announcingSuspend marking
 * the time in which a deferral counts.
 */
#include "platform/host/power/sim_power_notifications.h"

namespace zolv::platform::host {

bool SimPowerNotifications::registerHandler(Handler handler, quint32 &errorCode)
{
    if (m_failure != 0) {
        errorCode = m_failure;
        return false;
    }
    m_handler = std::move(handler);
    return true;
}

bool SimPowerNotifications::announce(bool suspend)
{
    if (!m_handler)
        return false;
    // A new suspend starts without a hold; a resume leaves an unreleased one in place.
    if (suspend)
        m_held = false;
    m_announcingSuspend = suspend;
    m_handler(suspend);
    m_announcingSuspend = false;
    return true;
}

} // namespace zolv::platform::host
