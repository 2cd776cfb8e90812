// The Runtime's side of the monitor mute: what a reconciliation reads of it, and its status.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/external_sources/system_source_device.h"
#include "apps/engine/state/assembly/runtime_state_facts.h"
#include "apps/engine/state/sections/bindings_state.h"
#include "apps/engine/system_route/monitor_default_lease.h"
#include "apps/engine/system_route/monitor_mute_takeover.h"

namespace zolv::engine {

namespace {

const QString kMuteMonitorBinding = QStringLiteral("binding-monitor");
const QString kMuteMonitorMix = QStringLiteral("mix-monitor");

// While audio runs, the endpoint the running monitor binding plays on stands for the monitor output.
QString runningMonitorEndpoint(const QJsonArray &activeOutputBindings)
{
    for (const QJsonValue &value : activeOutputBindings) {
        const QJsonObject binding = value.toObject();
        if (binding.value(QStringLiteral("id")).toString() == kMuteMonitorBinding
            && binding.value(QStringLiteral("mixId")).toString() == kMuteMonitorMix)
            return binding.value(QStringLiteral("endpointId")).toString();
    }
    return {};
}

} // namespace

void Runtime::syncMonitorMute()
{
    m_seams.externalSources->syncMonitorMute();
    if (m_takeovers.monitorDefault)
        m_takeovers.monitorDefault->poll();
    if (!m_takeovers.monitorMute)
        return;
    MonitorMuteInputs inputs;
    inputs.fixtureInstalled = !m_productDiscovery;
    inputs.clientConnected = m_routing.controlClient != 0;
    inputs.inventoryReady = m_discovery.inventoryReady;
    // The takeover reconciles nothing then, and the facts are not needed.
    if (!MonitorMuteTakeover::reconciles(inputs))
        return;
    inputs.outputMuted = m_mixState.settings.outputMuted;
    inputs.previewMuted = m_mixState.previewMuted;
    // Unmuted, no endpoint is a target whatever the outputs: the entries are only stepped to their release.
    if (!MonitorMuteTakeover::hasTargets(inputs)) {
        m_takeovers.monitorMute->sync(inputs);
        return;
    }
    const StateFacts facts = stateFacts(StateFactsScope::Bindings);
    inputs.outputs = m_routing.deviceInventory.value(QStringLiteral("outputs")).toArray();
    inputs.monitorOutputId = m_routing.monitorEndpointId;
    if (facts.running)
        if (const QString running = runningMonitorEndpoint(m_routing.activeOutputBindings); !running.isEmpty())
            inputs.monitorOutputId = running;
    inputs.monitorBindingEndpointId = outputBindingsState(routingBindings(facts)).value(QStringLiteral("endpointId")).toString();
    inputs.mutedSpareOutputId = mutedSpareOutputId();
    m_takeovers.monitorMute->sync(inputs);
}

bool Runtime::retryMonitorSelection()
{
    QString error;
    const bool done = selectMonitorOutput(error);
    const QString syncing = QString::fromUtf8(SystemSourceDevice::kMonitorMuteSyncing);
    // The text that said the selection waits is stale once it is done; a refusal of another kind is
    // reported as the first attempt's was.
    if (done && m_errorText == syncing)
        m_errorText.clear();
    else if (!done && error != syncing)
        m_errorText = error;
    return done;
}

QJsonObject Runtime::monitorMuteStatus() const
{
    return m_takeovers.monitorMute->status(m_mixState.settings.outputMuted || m_mixState.previewMuted);
}

} // namespace zolv::engine
