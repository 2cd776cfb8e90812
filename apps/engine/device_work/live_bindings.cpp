// Binding changes while a session runs: the new outputs or inputs are checked like those of a start
// and handed to the running engine, which keeps its running plan when it refuses them.

#include "apps/engine/device_work/audio_device_control.h"

#include "apps/engine/device_work/start_services.h"
#include "core/session/graph/graph_spec.h"

namespace zolv::engine {

bool AudioDeviceControl::applyLiveOutputBindings(const StartupRoutingPlan &plan, const QString &monitorMixId,
                                                 const QJsonObject &document, const std::function<bool()> &bindingGate,
                                                 QString &error)
{
    if (!m_runningEngine || !audioRunning)
        return true;
    session::GraphSpec graph;
    OutputClaimSet claimed;
    if (!m_host.services.wireEffectSlots(document, graph, error)
        || !claimOutputs(plan, monitorMixId, graph, claimed, error))
        return false;
    // The virtual slots keep the transport the session started with.
    return m_runningEngine->applyOutputBindings(engineOutputBindings(claimed.claims), error, nullptr, nullptr, bindingGate);
}

bool AudioDeviceControl::applyLiveInputBindings(const QJsonArray &inputs, const QJsonObject &document, QString &error)
{
    if (!m_runningEngine || !audioRunning)
        return true;
    std::vector<InputBinding> claims;
    return m_host.services.validateInputBindings(inputs, document, claims, error)
        && m_runningEngine->applyInputBindings(claims, error);
}

} // namespace zolv::engine
