// The start-up routing decisions over the Runtime's own saved bindings and current inventory.
// The decisions themselves are pure (apps/engine/routing); this only hands them the Runtime's state.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/routing/startup_routing_intent.h"
#include "apps/engine/routing/startup_routing_report.h"

namespace zolv::engine {

RoutingBindingsSnapshot Runtime::routingBindingsSnapshot() const
{
    RoutingBindingsSnapshot snapshot;
    // Any stored routing marker or binding counts as an initialised routing, so a start restores
    // what was saved instead of initialising over it.
    snapshot.routingInitialized = m_routingConfigured;
    // A restore problem keeps the stored data and refuses its use, with the notice as the reason.
    snapshot.bindingsUsable = m_automaticStartAllowed;
    snapshot.bindingError = m_routingNotice;
    snapshot.bindingRevision = m_bindingRevision;
    snapshot.sessionDocument = m_sessionDocument;
    snapshot.inputBindings = m_inputBindings;
    snapshot.outputBindings = m_outputBindings;
    snapshot.previewOutput = m_previewOutput;
    return snapshot;
}

bool Runtime::parseStartupRoutingIntent(const QJsonObject &arguments, StartupRoutingPlan &plan, QString *message) const
{
    return engine::parseStartupRoutingIntent(routingBindingsSnapshot(), arguments, m_deviceInventory, plan, message);
}

QJsonObject Runtime::planStartupRouting() const
{
    return engine::planStartupRouting(routingBindingsSnapshot(), m_deviceInventory);
}

} // namespace zolv::engine
