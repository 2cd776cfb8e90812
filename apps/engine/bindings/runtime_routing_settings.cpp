// The Runtime's routing persistence and binding checks: the guarded routing write, the full routing
// save, the binding snapshot and revision, and the routing safety check over the Runtime's inventory
// and the endpoint transport in use. Main thread.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/bindings/input_binding_validation.h"
#include "apps/engine/bindings/monitor_route_validation.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/audio_device_request.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/scenes/compact_json_text.h"

namespace zolv::engine {

bool Runtime::writeRoutingSettings(const SettingsBatch &values, QString &error)
{
    if (!m_routing.bindingsUsable) {
        error = m_routing.bindingError;
        return false;
    }
    if (writeSettingsWithPendingMarker(*m_seams.settings, values, false, error, [](unsigned) {}, [](unsigned) {})) {
        // A start that chose every device anew has replaced the routing an earlier engine left half written.
        settleInterruptedWriteChoice(false);
        return true;
    }
    m_routing.bindingsUsable = false;
    m_routing.bindingError = error;
    return false;
}

bool Runtime::persistRoutingSettings(const QString &scene, QString &error)
{
    return persistRoutingSettings(scene, SettingsBatch(), error);
}

bool Runtime::persistRoutingSettings(const QString &scene, const SettingsBatch &extraValues, QString &error)
{
    if (!m_routing.bindingsUsable) {
        error = m_routing.bindingError;
        return false;
    }
    if (!m_routing.routingInitialized)
        return true;
    return writeRoutingSettings(routingSaveBatch(scene, extraValues), error);
}

QJsonObject Runtime::persistRoutingSettingsThen(const QString &op, const QString &scene, RoutingWriteCompletion then)
{
    if (!m_routing.bindingsUsable)
        return then(false, m_routing.bindingError);
    if (!m_routing.routingInitialized)
        return then(true, QString());
    return writeRoutingSettingsThen(op, routingSaveBatch(scene, SettingsBatch()), std::move(then));
}

SettingsBatch Runtime::routingSaveBatch(const QString &scene, const SettingsBatch &extraValues) const
{
    const QString inputs = compactJsonText(m_routing.savedInputBindings);
    // A pending import brings its own monitor, which the user has confirmed by importing it.
    const QString automaticMonitor = m_workspaceImport ? QString() : m_routing.automaticMonitorEndpoint;
    SettingsBatch values = extraValues;
    values.insert(SettingsBatch{{QStringLiteral("devices/inputBindingsV1"), inputs},
                               {QStringLiteral("devices/inputBindingsSceneV1"), scene},
                               {QStringLiteral("panelScenes/inputBindingsV1/") + scene, inputs},
                               {QStringLiteral("devices/routingInitializedV1"), true},
                               {QStringLiteral("devices/bindingsV1"), compactJsonText(m_routing.savedOutputBindings)},
                               {QStringLiteral("devices/previewOutputV1"), compactJsonText(m_routing.savedPreviewOutput)},
                               {QStringLiteral("devices/audioMode"), m_routing.audioMode},
                               {QStringLiteral("devices/previewMixV1"), m_mixState.previewMixId},
                               {QStringLiteral("devices/automaticMonitorEndpointV1"), automaticMonitor}});
    // While an import is pending its whole workspace goes into the same guarded write.
    values.insert(collectRoutingSettings());
    return values;
}

void Runtime::routingBindingsSnapshot(RoutingBindingsSnapshot &snapshot) const
{
    snapshot = m_routing.savedSnapshot();
}

void Runtime::bumpBindingRevision()
{
    m_routing.bumpBindingRevision();
}

QString Runtime::slotEndpointInUse(int slot) const
{
    if (m_boundDeviceWork.audioDeviceControl) {
        const AudioSessionLease *lease = m_boundDeviceWork.audioDeviceControl->runningSession().get();
        if (lease && lease->transport)
            return lease->transport->slotEndpointId(std::uint32_t(slot));
    }
    // Without a session, the slot endpoints the last discovery found on the endpoint service.
    for (const QJsonValue &output : m_routing.deviceInventory.value(QLatin1StringView("outputs")).toArray()) {
        const QJsonObject entry = output.toObject();
        if (endpointSlotIndex(entry.value(QLatin1StringView("id")).toString()) == slot)
            return entry.value(QLatin1StringView("nativeId")).toString();
    }
    return {};
}

bool Runtime::validateMonitorRoutes(const QJsonArray &inputs, const QJsonArray &outputs, const QJsonObject &document,
                                    QString &error, const SessionTransport *transport, const QJsonObject *preview) const
{
    MonitorRouteFacts facts{m_routing.deviceInventory, [this](int slot) { return slotEndpointInUse(slot); }};
    if (transport)
        facts.slotEndpointId = [transport](int slot) { return transport->slotEndpointId(std::uint32_t(slot)); };
    return zolv::engine::validateMonitorRoutes(facts, inputs, outputs, document,
                                               preview ? *preview : m_routing.savedPreviewOutput, error);
}

bool Runtime::validateInputBindings(const QJsonArray &inputs, const QJsonObject &document,
                                    std::vector<InputChannelClaim> &claims, QString &error) const
{
    const InputBindingFacts facts{m_routing.deviceInventory,
                                  [this](const QString &endpointId) { return endpointChannelCount(endpointId, true); }};
    return zolv::engine::validateInputBindings(facts, inputs, document, claims, error);
}

} // namespace zolv::engine
