/*
 * Matches the active capture endpoints to the engine's six slots and checks that the service
 * behind them runs in the expected form. slotReferenceName is the one source of the names,
 * slotOfReferenceName searches it in the other direction, and discoverSlots uses that search to
 * place an endpoint. Neither query keeps its result between calls, so a caller that wants the
 * present state has to ask again. Failures carry no error code: they show as process id 0 or as an
 * empty slot.
 */
#include "platform/adapters/transport/endpoint_discovery.h"

#include "platform/adapters/device_node_reads.h"
#include "platform/adapters/regression_fixture.h"
#include "platform/adapters/virtual_cable_identity.h"
#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/host_system.h"
#include "platform/host/services/service_registry.h"
#include "platform/host/vocabulary/hresult.h"

#include <array>

namespace zolv::platform {

namespace {

constexpr std::size_t kReferenceStringMaximum = 4096; // characters: an 8192-byte buffer
constexpr std::size_t kEndpointIdMaximum = 4096;

int slotOfReferenceName(std::u16string_view name)
{
    for (int index = 0; index < kDiscoveredSlotCount; ++index)
        if (name == slotReferenceName(index)) // exact: a name differing in case is another device's
            return index;
    return -1;
}

} // namespace

QString liveSlotName(int index)
{
    // Asked for on every state push: each name is made once.
    static const std::array<QString, 5> kNames{QStringLiteral("zolv-endpoint:live"), QStringLiteral("zolv-endpoint:mix2"),
                                               QStringLiteral("zolv-endpoint:mix3"), QStringLiteral("zolv-endpoint:mix4"),
                                               QStringLiteral("zolv-endpoint:mix5")};
    if (index >= 0 && index < int(kNames.size()))
        return kNames[std::size_t(index)];
    return {};
}

std::u16string slotReferenceName(int index)
{
    if (index == 0)
        return u"ZolvTopologyLive";
    if (index == kReturnSlotIndex)
        return u"ZolvTopologyReturn";
    // The digit is one higher than the index: index 1 gives u'1' + 1, so "ZolvTopologyMix2", and
    // index 4 gives "ZolvTopologyMix5".
    if (index >= 1 && index <= 4)
        return u"ZolvTopologyMix" + std::u16string(1, char16_t(u'1' + index));
    return {};
}

std::uint32_t queryEndpointService()
{
    const host::ServiceRegistry *registry = host::installedServiceRegistry();
    host::ServiceRecord record;
    if (!registry || !registry->query(kEndpointServiceName, record))
        return 0;
    // The type is compared for equality, not tested as a bit, so a service whose type has further
    // bits set is refused too.
    if (record.state != host::kServiceRunning || record.type != host::kServiceOwnProcess)
        return 0;
    if (record.startAccount.compare(QStringLiteral("LocalSystem"), Qt::CaseInsensitive) != 0)
        return 0;
    return record.processId;
}

void discoverSlots(DiscoveredIds &endpointIds, DiscoveredIds &topologyIds)
{
    refuseNativeAccessUnderFixture("EndpointTransport::discoverSlots");
    // Cleared before anything can fail, so that an early return leaves empty slots and not the ids
    // of a previous call.
    for (int i = 0; i < kDiscoveredSlotCount; ++i) {
        endpointIds[i].clear();
        topologyIds[i].clear();
    }
    const host::HostSystem system = host::installedHostSystem();
    host::EndpointEnumerator *enumerator = system.endpoints;
    std::unique_ptr<host::EndpointCollection> endpoints;
    std::uint32_t count = 0;
    if (!enumerator
        || host::failed(enumerator->enumerate(host::EndpointFlow::Capture, host::kDeviceStateActive, endpoints))
        || !endpoints || host::failed(endpoints->count(count)))
        return;

    bool duplicated[kDiscoveredSlotCount] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        std::unique_ptr<host::AudioEndpoint> endpoint;
        if (host::failed(endpoints->item(i, endpoint)) || !endpoint)
            continue;
        std::u16string topologyPath;
        if (host::failed(endpoint->connectedDeviceId(topologyPath)) || topologyPath.empty())
            continue;
        // The reference string and the instance id are read from the connected topology device,
        // not from the endpoint, so that device is opened by its own id first.
        std::unique_ptr<host::AudioEndpoint> filter;
        if (host::failed(enumerator->device(topologyPath, filter)) || !filter)
            continue;
        std::u16string referenceName;
        if (!readStringProperty(*filter, host::EndpointProperty::InterfaceReferenceString, kReferenceStringMaximum,
                                referenceName))
            continue;
        const int slot = slotOfReferenceName(referenceName);
        if (slot < 0)
            continue;
        // A matching name alone does not claim a slot: the device node must also carry the virtual
        // driver's hardware id. This comes after the name check, so the node lookup is done only
        // for candidates.
        std::u16string instanceId;
        host::DeviceNode node = 0;
        if (!system.deviceNodes
            || !readStringProperty(*filter, host::EndpointProperty::InstanceId, kEndpointIdMaximum, instanceId)
            || !system.deviceNodes->locate(instanceId, node)
            || !hasHardwareId(*system.deviceNodes, node, kVirtualAudioHardwareId))
            continue;
        std::u16string endpointId;
        if (host::failed(endpoint->id(endpointId)) || endpointId.empty())
            continue;
        // A duplicate is only marked here and cleared after the loop. Clearing at once would let a
        // third endpoint of the same name find the slot empty and fill it.
        if (!endpointIds[slot].empty())
            duplicated[slot] = true;
        // Both ids are stored together after the last check, so a slot has either both or neither.
        endpointIds[slot] = endpointId;
        topologyIds[slot] = topologyPath;
    }
    for (int i = 0; i < kDiscoveredSlotCount; ++i) {
        if (duplicated[i]) {
            endpointIds[i].clear();
            topologyIds[i].clear();
        }
    }
}

} // namespace zolv::platform
