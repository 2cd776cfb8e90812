// "devices": a new device discovery is asked for and the inventory in force is answered at once; the
// discovery's result reaches the client in a later state push.

#include "apps/engine/runtime/runtime.h"

namespace zolv::engine {

QJsonObject Runtime::deviceDiscoveryStatus() const
{
    QString status = QStringLiteral("discovering");
    if (m_inventoryReady)
        status = QStringLiteral("ready");
    else if (!m_discoveryError.isEmpty())
        status = QStringLiteral("failed");
    return QJsonObject{{QStringLiteral("ready"), m_inventoryReady},
                       // A fixture discovery runs on demand: nothing is ever waiting for it.
                       {QStringLiteral("pending"), m_discoveryPending && m_productDiscovery},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("error"), m_discoveryError},
                       {QStringLiteral("warning"), m_discoveryWarning}};
}

QJsonObject Runtime::devicesCommand()
{
    // The fixture discovery of an isolated run answers at once; the product's runs in the background.
    if (m_productDiscovery)
        scheduleDeviceDiscovery();
    else
        refreshDeviceInventory();
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("devices"), m_routing.deviceInventory},
                       {QStringLiteral("deviceDiscovery"), deviceDiscoveryStatus()}};
}

} // namespace zolv::engine
