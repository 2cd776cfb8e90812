#pragma once

#include "platform/host/power/power_notifications.h"

#include <QString>

namespace zolv::platform::host {

// Where no system bus answers: registers, says once per process why there are no announcements,
// and never announces anything, so that audio can still start.
class SilentPowerNotifications final : public PowerNotifications
{
public:
    explicit SilentPowerNotifications(QString reason) : m_reason(std::move(reason)) {}

    bool registerHandler(Handler handler, quint32 &errorCode) override;

private:
    QString m_reason;
};

} // namespace zolv::platform::host
