// The Runtime's readiness document over its own bindings, inventory and discovery state.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/bindings/routing_readiness.h"

namespace zolv::engine {

RoutingReadinessFacts Runtime::routingReadinessFacts() const
{
    RoutingReadinessFacts facts;
    facts.configured = m_routing.savedSnapshot();
    facts.effectiveInputBindings = m_routing.activeInputBindings;
    facts.effectiveOutputBindings = m_routing.activeOutputBindings;
    facts.effectivePreviewOutput = m_routing.activePreviewOutput;
    facts.automaticMonitorEndpoint = m_routing.automaticMonitorEndpoint;
    facts.audioRunning = nativeAudioRunning();
    facts.discoveryReady = m_discovery.inventoryReady;
    facts.inventory = m_routing.deviceInventory;
    facts.interruptedWrite = interruptedWriteReport();
    facts.validateRoutes = [this](const QJsonArray &inputs, const QJsonArray &outputs, const QJsonObject &preview,
                                  QString &error) {
        return validateMonitorRoutes(inputs, outputs, m_routing.sessionDocument, error, nullptr, &preview);
    };
    return facts;
}

QJsonObject Runtime::resolveRoutingReadiness() const
{
    return engine::resolveRoutingReadiness(routingReadinessFacts());
}

} // namespace zolv::engine
