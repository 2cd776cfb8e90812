#pragma once

#include "platform/host/power/power_notifications.h"

namespace zolv::platform::host {

// The tests' power source: a registration that can be made to fail, and announcements injected by
// the test, delivered at once on the calling thread.
class SimPowerNotifications final : public PowerNotifications
{
public:
    // The next registrations fail with `errorCode` (0: they succeed again).
    void failRegistration(quint32 errorCode) { m_failure = errorCode; }

    bool registerHandler(Handler handler, quint32 &errorCode) override;

    // Announce a suspend or a resume; false when no handler is registered.
    bool announceSuspend() { return announce(true); }
    bool announceResume() { return announce(false); }
    bool isRegistered() const { return bool(m_handler); }
    // The handler deferred the last suspend and has not released it yet.
    bool suspendHeld() const { return m_held; }
    void deferSuspend() override { m_held = m_held || m_announcingSuspend; }
    void releaseSuspend() override { m_held = false; }

private:
    bool announce(bool suspend);

    Handler m_handler;
    quint32 m_failure = 0;
    bool m_announcingSuspend = false;
    bool m_held = false;
};

} // namespace zolv::platform::host
