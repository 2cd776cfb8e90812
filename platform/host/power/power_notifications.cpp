/*
 * Picks the power source once, by whether the system bus is connected at the time of the call; a
 * bus that appears later does not change the choice.
 */
#include "platform/host/power/power_notifications.h"

#include "platform/host/power/logind_power_notifications.h"
#include "platform/host/power/silent_power_notifications.h"

#include <QDBusError>

namespace zolv::platform::host {

std::unique_ptr<PowerNotifications> makeSystemPowerNotifications()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        // The bus may give no message, and the reason ends up in a log line.
        const QString reason = bus.lastError().message();
        return std::make_unique<SilentPowerNotifications>(reason.isEmpty() ? QStringLiteral("no system bus") : reason);
    }
    return std::make_unique<LogindPowerNotifications>(bus);
}

} // namespace zolv::platform::host
