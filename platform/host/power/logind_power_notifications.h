#pragma once

#include "platform/host/power/power_notifications.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QTimer>

namespace zolv::platform::host {

// logind's PrepareForSleep signal on a bus. A delay inhibitor is held while the system is awake, so
// that a suspend waits until the handler has stopped audio; it is let go after the handler returns
// (or, when the handler deferred the suspend, at releaseSuspend or after the defer limit, below
// logind's own delay limit) and taken again on the wake. Without the inhibitor (refused by the bus)
// the announcements still arrive, only the system does not wait for the handler.
class LogindPowerNotifications final : public QObject, public PowerNotifications
{
    Q_OBJECT

public:
    explicit LogindPowerNotifications(QDBusConnection bus);
    ~LogindPowerNotifications() override;

    bool registerHandler(Handler handler, quint32 &errorCode) override;
    void deferSuspend() override;
    void releaseSuspend() override;

    // How long a deferred suspend waits at most (4000 ms unless set).
    void setDeferLimit(int milliseconds) { m_deferLimit.setInterval(milliseconds); }

    // A delay inhibitor is held now (it arrives asynchronously after a registration or a wake).
    bool holdsInhibitor() const { return m_inhibitor.isValid(); }

private slots:
    void prepareForSleep(bool start);

private:
    void takeInhibitor();

    QDBusConnection m_bus;
    Handler m_handler;
    QDBusUnixFileDescriptor m_inhibitor;
    bool m_inSuspendHandler = false;
    bool m_deferred = false;
    QTimer m_deferLimit;
};

} // namespace zolv::platform::host
