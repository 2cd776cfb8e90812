// The Runtime's readiness document over its own bindings, inventory and discovery state.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/bindings/routing_readiness.h"

namespace zolv::engine {

QJsonObject Runtime::resolveRoutingReadiness() const
{
    RoutingReadinessFacts facts;
    facts.configured = m_routing.savedSnapshot();
    facts.effectiveInputBindings = m_routing.activeInputBindings;
    facts.effectiveOutputBindings = m_routing.activeOutputBindings;
    facts.effectivePreviewOutput = m_routing.activePreviewOutput;
    facts.automaticMonitorEndpoint = m_routing.automaticMonitorEndpoint;
    facts.audioRunning = nativeAudioRunning();
    facts.discoveryReady = m_inventoryReady;
    facts.inventory = m_routing.deviceInventory;
    facts.validateRoutes = [this](const QJsonArray &inputs, const QJsonArray &outputs, const QJsonObject &preview,
                                  QString &error) {
        return validateMonitorRoutes(inputs, outputs, m_routing.sessionDocument, error, nullptr, &preview);
    };
    return engine::resolveRoutingReadiness(facts);
}

} // namespace zolv::engine
