// Binding changes while a session runs: the checked outputs, the transport of the virtual slots, or
// the inputs checked like those of a start, handed to the running engine, which keeps its running
// plan when it refuses them.

#include "apps/engine/device_work/audio_device_control.h"

#include "apps/engine/device_work/start_services.h"
#include "core/session/graph/graph_spec.h"

namespace zolv::engine {

bool AudioDeviceControl::applyLiveOutputEntries(const std::vector<OutputClaim> &entries,
                                                platform::EndpointTransport *transport,
                                                const std::array<std::uint64_t, kVirtualOutputSlots> *slotMixKeys,
                                                const std::function<bool()> &precommit, QString &error)
{
    if (!m_runningEngine || !audioRunning)
        return true;
    return m_runningEngine->applyOutputBindings(engineOutputBindings(entries), error, transport, slotMixKeys, precommit);
}

bool AudioDeviceControl::attachLiveEndpointTransport(platform::EndpointTransport *transport,
                                                     const std::array<std::uint64_t, kVirtualOutputSlots> &slotMixKeys,
                                                     QString &error)
{
    if (!m_runningEngine || !audioRunning)
        return true;
    return m_runningEngine->attachEndpointTransport(transport, slotMixKeys, error);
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
