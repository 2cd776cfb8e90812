// "devices": a new device discovery is asked for and the inventory in force is answered at once; the
// discovery's result reaches the client in a later state push.

#include "apps/engine/runtime/runtime.h"

namespace zolv::engine {

QJsonObject Runtime::deviceDiscoveryStatus() const
{
    QString status = QStringLiteral("discovering");
    if (m_discovery.inventoryReady)
        status = QStringLiteral("ready");
    else if (!m_discovery.error.isEmpty())
        status = QStringLiteral("failed");
    return QJsonObject{{QStringLiteral("ready"), m_discovery.inventoryReady},
                       // A fixture discovery runs on demand: nothing is ever waiting for it.
                       {QStringLiteral("pending"), m_discovery.pending && m_productDiscovery},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("error"), m_discovery.error},
                       {QStringLiteral("warning"), m_discovery.warning}};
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
