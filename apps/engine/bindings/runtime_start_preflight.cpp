// The checks of "start" before anything else of it runs: usable bindings, a known audio mode, a
// routing plan for the inventory, safe monitor routes, and an instance for every hosted effect the
// graph will run. A refusal leaves audio stopped and the stored routing untouched.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/routing/startup_routing_intent.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/engine/ownership/ownership_word.h"

namespace zolv::engine {

namespace {

// The word can still be claimed: not latched, its owner token and generation not used up.
bool ownershipWordUsable(std::uint64_t word)
{
    return !(ownership::flagsOf(word) & ownership::kLatched) && ownership::tokenOf(word) != ownership::kExhaustedToken
        && ownership::epochOf(word) != ownership::kPoisonedEpoch;
}

// A hosted effect of a channel, send or mix whose instance the graph does not hold yet; the
// effects of sources get theirs elsewhere.
bool hostedEffectLacksInstance(const QJsonObject &document, const PluginInstanceMap &instances)
{
    for (const char *array : {"channels", "sends", "mixes"})
        for (const QJsonValue &element : document.value(QLatin1StringView(array)).toArray())
            for (const QJsonValue &effect : element.toObject().value(QLatin1StringView("effects")).toArray())
                if (effect.toObject().value(QLatin1StringView("type")).toString() == QLatin1StringView("vst3")
                    && !instances.contains(effect.toObject().value(QLatin1StringView("id")).toString()))
                    return true;
    return false;
}

} // namespace

QJsonObject Runtime::preflightStart(const QJsonObject &arguments)
{
    if (nativeAudioRunning() || !ownershipWordUsable(m_audioState.ownershipClaim.wordValue()))
        return {};
    if (!m_routing.bindingsUsable)
        return makeResult(false, m_routing.bindingError);
    const QJsonValue requested = arguments.value(QStringLiteral("mode"));
    const QString mode = requested.isString() ? requested.toString() : m_routing.audioMode;
    if (mode != QLatin1StringView("shared") && mode != QLatin1StringView("exclusive-low-latency"))
        return makeResult(false, QStringLiteral("未知音频模式"));

    requestDeviceRediscovery();
    StartupRoutingPlan plan;
    QString error;
    if (!engine::parseStartupRoutingIntent(m_routing.savedSnapshot(), arguments, m_routing.deviceInventory, plan,
                                           &error)) {
        if (m_boundDeviceWork.audioDeviceControl)
            m_boundDeviceWork.audioDeviceControl->reportNoSafeDevicePlan(error);
        return makeResult(false, error);
    }
    if (!validateMonitorRoutes(plan.inputs, plan.outputs, m_routing.sessionDocument, error, nullptr, &plan.preview))
        return makeResult(false, error);
    if (hostedEffectLacksInstance(m_routing.sessionDocument, m_sessionGraph->pluginInstances)
        && !applySessionGraph(m_routing.sessionDocument, error))
        return makeResult(false, error);
    return {};
}

} // namespace zolv::engine
