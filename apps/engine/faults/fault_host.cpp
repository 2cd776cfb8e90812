#include "apps/engine/faults/fault_host.h"

#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/device_work/start_services.h"
#include "apps/engine/faults/audio_routing_state.h"

namespace zolv::engine {

bool isCleanWord(std::uint64_t word)
{
    return ownership::flagsOf(word) == 0 && ownership::tokenOf(word) != ownership::kExhaustedToken
        && ownership::epochOf(word) != ownership::kPoisonedEpoch;
}

LiveInputChange::Identity LiveInputChange::Identity::of(const FaultHost &host)
{
    return Identity{host.routing.ownerGeneration, host.routing.bindingRevision, host.routing.sessionRevision,
                    host.claim.releasedSequence(), host.routing.controlClient};
}

bool LiveInputChange::Identity::holds(const FaultHost &host) const
{
    const Identity now = of(host);
    return now.owner == owner && now.bindingRevision == bindingRevision && now.sessionRevision == sessionRevision
        && now.releasedSequence == releasedSequence && now.client == client && host.routing.isClientConnected();
}

bool LiveInputChange::apply(const FaultHost &host, const QJsonArray &inputs, QString &error)
{
    const AudioRoutingState &routing = host.routing;
    std::vector<InputBinding> claims;
    WasapiAudio *engine = host.control.runningEngine();
    return host.startServices.validateMonitorRoutes(inputs, routing.activeOutputBindings, routing.sessionDocument,
                                                    routing.activePreviewOutput, error)
        && host.startServices.validateInputBindings(inputs, routing.sessionDocument, claims, error) && engine
        && engine->applyInputBindings(claims, error);
}

} // namespace zolv::engine
