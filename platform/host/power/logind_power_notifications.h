#pragma once

#include "platform/host/power/power_notifications.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace zolv::platform::host {

// logind's PrepareForSleep signal on a bus. A delay inhibitor is held while the system is awake, so
// that a suspend waits until the handler has stopped audio; it is let go after the handler returns
// and taken again on the wake. Without the inhibitor (refused by the bus) the announcements still
// arrive, only the system does not wait for the handler.
class LogindPowerNotifications final : public QObject, public PowerNotifications
{
    Q_OBJECT

public:
    explicit LogindPowerNotifications(QDBusConnection bus);
    ~LogindPowerNotifications() override;

    bool registerHandler(Handler handler, quint32 &errorCode) override;

    // A delay inhibitor is held now (it arrives asynchronously after a registration or a wake).
    bool holdsInhibitor() const { return m_inhibitor.isValid(); }

private slots:
    void prepareForSleep(bool start);

private:
    void takeInhibitor();

    QDBusConnection m_bus;
    Handler m_handler;
    QDBusUnixFileDescriptor m_inhibitor;
};

} // namespace zolv::platform::host
