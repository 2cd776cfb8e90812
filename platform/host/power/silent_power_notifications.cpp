/*
 * Accepts a registration and drops the handler, logging the reason the first time.
 */
#include "platform/host/power/silent_power_notifications.h"

#include <QDebug>

#include <atomic>

namespace zolv::platform::host {

bool SilentPowerNotifications::registerHandler(Handler, quint32 &)
{
    // Shared by all instances; the exchange lets exactly one caller see false, even across
    // threads.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        qInfo().noquote() << QStringLiteral("No system sleep announcements (%1): audio is not stopped before a suspend.")
                                 .arg(m_reason);
    return true;
}

} // namespace zolv::platform::host
