// The start-up routing decisions over the Runtime's own saved bindings and current inventory.
// The decisions themselves are pure (apps/engine/routing); this only hands them the Runtime's state.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/routing/startup_routing_intent.h"
#include "apps/engine/routing/startup_routing_report.h"

namespace zolv::engine {

bool Runtime::parseStartupRoutingIntent(const QJsonObject &arguments, StartupRoutingPlan &plan, QString *message) const
{
    return engine::parseStartupRoutingIntent(m_routing.savedSnapshot(), arguments, m_routing.deviceInventory, plan, message);
}

QJsonObject Runtime::planStartupRouting() const
{
    return engine::planStartupRouting(m_routing.savedSnapshot(), m_routing.deviceInventory);
}

} // namespace zolv::engine
