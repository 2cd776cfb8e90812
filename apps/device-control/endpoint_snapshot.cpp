#include "apps/device-control/endpoint_snapshot.h"

#include "apps/device-control/device_control_run.h"
#include "apps/device-control/device_text.h"
#include "apps/device-control/device_world.h"
#include "apps/device-control/endpoint_slots.h"
#include "apps/device-control/endpoints/endpoint_topology.h"
#include "apps/device-control/managed_devices.h"
#include "apps/device-control/windows_codes.h"
#include "platform/host/devices/device_node_tree.h"

#include <QStringList>

#include <array>
#include <set>

namespace zolv::devicecontrol {

namespace {

using namespace platform::host;
using windows_codes::kElementNotFound;
using windows_codes::kInvalidData;

constexpr qsizetype kLongestReference = 4095;  // 8192 bytes with the NUL
constexpr int kOwnSlots = 7;
const QString kKernelStreamingAudioText = QStringLiteral("{6994AD04-93EF-11D0-A3CC-00A0C9223196}");

EndpointEnumerator &enumeratorOf(const DeviceControlRun &run)
{
    EndpointEnumerator *enumerator = run.world->endpointEnumerator();
    if (!enumerator)
        throw DeviceOperationFailure{kElementNotFound};
    return *enumerator;
}

QString guidText(const QUuid &guid)
{
    return guid.toString(QUuid::WithBraces).toUpper();
}

QString flowWord(EndpointFlow flow)
{
    return flow == EndpointFlow::Capture ? QStringLiteral("capture") : QStringLiteral("render");
}

// The six default-role entries: render roles 0 to 2, then capture roles 0 to 2.
QString defaultEntries(const DeviceControlRun &run)
{
    QStringList entries;
    for (int flow = 0; flow <= 1; ++flow) {
        for (int role = 0; role <= 2; ++role) {
            QString id;
            const std::uint32_t code = run.world->defaultEndpoint(flow, role, id);
            if (code == kElementNotFound)
                id.clear();
            else if (code != 0)
                throw DeviceOperationFailure{code};
            entries << QStringLiteral("{\"flow\":%1,\"role\":%2,\"endpointId\":%3}")
                           .arg(jsonQuote(flowWord(EndpointFlow(flow))), QString::number(role), jsonQuote(id));
        }
    }
    return QLatin1Char('[') + entries.join(QLatin1Char(',')) + QLatin1Char(']');
}

// The requested device, proven to be of the run's kind, and its container id.
QString openedContainerId(const DeviceControlRun &run, const QString &instanceId)
{
    const DeviceInstallation &installation = run.world->installation();
    DeviceElement device;
    if (const std::uint32_t code = installation.openDevice(instanceId, device))
        throw DeviceOperationFailure{code};
    if (!isManagedDevice(run, device))
        throw DeviceOperationFailure{kInvalidData};
    std::uint32_t type = 0, required = 0;
    QByteArray bytes;
    QUuid container;
    if (installation.property(device, DeviceInstallProperty::ContainerId, 16, type, bytes, required) != 0
        || type != kDevicePropertyGuid || !guidFromBytes(bytes, container) || container.isNull())
        throw DeviceOperationFailure{kInvalidData};
    return guidText(container);
}

// Every endpoint of both flows in every state, render first.
std::vector<std::unique_ptr<AudioEndpoint>> allEndpoints(EndpointEnumerator &enumerator)
{
    std::vector<std::unique_ptr<AudioEndpoint>> endpoints;
    for (const EndpointFlow flow : {EndpointFlow::Render, EndpointFlow::Capture}) {
        std::unique_ptr<EndpointCollection> collection;
        if (const HRESULT hr = enumerator.enumerate(flow, kDeviceStateMaskAll, collection); failed(hr))
            throw DeviceOperationFailure{std::uint32_t(hr)};
        std::uint32_t count = 0;
        if (const HRESULT hr = collection->count(count); failed(hr))
            throw DeviceOperationFailure{std::uint32_t(hr)};
        for (std::uint32_t index = 0; index < count; ++index) {
            std::unique_ptr<AudioEndpoint> endpoint;
            if (const HRESULT hr = collection->item(index, endpoint); failed(hr))
                throw DeviceOperationFailure{std::uint32_t(hr)};
            endpoints.push_back(std::move(endpoint));
        }
    }
    return endpoints;
}

// The endpoint's id and state; a failing read fails the command, an empty id is invalid data.
void idAndState(AudioEndpoint &endpoint, QString &id, std::uint32_t &state)
{
    std::u16string raw;
    if (const HRESULT hr = endpoint.id(raw); failed(hr))
        throw DeviceOperationFailure{std::uint32_t(hr)};
    if (raw.empty())
        throw DeviceOperationFailure{kInvalidData};
    id = QString::fromStdU16String(raw);
    if (const HRESULT hr = endpoint.state(state); failed(hr))
        throw DeviceOperationFailure{std::uint32_t(hr)};
}

} // namespace

int printDefaultState(DeviceControlRun &run)
{
    const QString defaults = defaultEntries(run);
    run.console.out(QStringLiteral("{\"schemaVersion\":1,\"defaults\":%1}\n").arg(defaults));
    return kExitSuccess;
}

int printEndpointSnapshot(DeviceControlRun &run, const QString &instanceId)
{
    if (run.kind->isVbCable)
        return printVbCableEndpointSnapshot(run, instanceId);
    const QString container = openedContainerId(run, instanceId);
    EndpointEnumerator &enumerator = enumeratorOf(run);
    const DeviceInstallation &installation = run.world->installation();
    std::array<QString, kOwnSlots> ids, entries;
    bool duplicate = false;
    for (const std::unique_ptr<AudioEndpoint> &endpoint : allEndpoints(enumerator)) {
        EndpointFlow flow{};
        std::u16string connected;
        if (failed(endpoint->flow(flow)) || failed(endpoint->connectedDeviceId(connected)) || connected.empty())
            continue;
        std::unique_ptr<AudioEndpoint> filter;
        PropertyValue owner;
        if (failed(enumerator.device(connected, filter)) || !filter
            || failed(filter->property(EndpointProperty::InstanceId, owner)) || owner.type != PropertyValue::Type::String)
            continue;
        DeviceElement device;
        if (installation.openDevice(QString::fromStdU16String(owner.text), device) != 0)
            continue;
        QString ownerId;
        if (const std::uint32_t code = installation.instanceId(device, ownerId))
            throw DeviceOperationFailure{code};
        if (ownerId.compare(instanceId, Qt::CaseInsensitive) != 0 || !isManagedDevice(run, device))
            continue;
        QString reference;
        if (!endpoints::readBoundedStringProperty(*filter, EndpointProperty::InterfaceReferenceString, kLongestReference, reference))
            throw DeviceOperationFailure{kInvalidData};
        const int slot = endpointSlotForTopology(reference, int(flow), *run.kind);
        if (slot < 0)
            throw DeviceOperationFailure{kInvalidData};
        QString id;
        std::uint32_t state = 0;
        idAndState(*endpoint, id, state);
        if (!ids[std::size_t(slot)].isEmpty())
            duplicate = true;
        ids[std::size_t(slot)] = id;
        entries[std::size_t(slot)] = QStringLiteral("{\"slot\":%1,\"flow\":%2,\"endpointId\":%3,\"topologyId\":%4,\"reference\":%5,\"state\":%6}")
                                         .arg(QString::number(slot), jsonQuote(flowWord(flow)), jsonQuote(id),
                                              jsonQuote(QString::fromStdU16String(connected)), jsonQuote(reference),
                                              unsignedDecimal(state));
    }
    const QString defaults = defaultEntries(run);
    bool complete = !duplicate;
    QStringList listed;
    for (int slot = 0; slot < kOwnSlots; ++slot) {
        // The sound server carries no application-input or return endpoint: its five mix slots are all.
        const bool expected = !run.world->isSoundServer() || (slot >= 1 && slot <= 5);
        complete = complete && (!expected || !ids[std::size_t(slot)].isEmpty());
        if (!entries[std::size_t(slot)].isEmpty())
            listed << entries[std::size_t(slot)];
    }
    run.console.out(QStringLiteral("{\"schemaVersion\":1,\"instanceId\":%1,\"containerId\":%2,\"complete\":%3,\"duplicate\":%4,"
                                   "\"endpoints\":[%5],\"defaults\":%6}\n")
                        .arg(jsonQuote(instanceId), jsonQuote(container), complete ? QStringLiteral("true") : QStringLiteral("false"),
                             duplicate ? QStringLiteral("true") : QStringLiteral("false"), listed.join(QLatin1Char(',')), defaults));
    return kExitSuccess;
}

int printVbCableEndpointSnapshot(DeviceControlRun &run, const QString &instanceId)
{
    const QString container = openedContainerId(run, instanceId);
    EndpointEnumerator &enumerator = enumeratorOf(run);
    std::set<QString> seen;
    bool duplicate = false;
    std::uint32_t renderCount = 0, captureCount = 0;
    QStringList listed;
    for (const std::unique_ptr<AudioEndpoint> &endpoint : allEndpoints(enumerator)) {
        EndpointFlow flow{};
        if (failed(endpoint->flow(flow)) || std::uint32_t(flow) > 1)
            continue;
        std::u16string raw;
        if (const HRESULT hr = endpoint->id(raw); failed(hr))
            throw DeviceOperationFailure{std::uint32_t(hr)};
        if (raw.empty())
            throw DeviceOperationFailure{kInvalidData};
        const QString id = QString::fromStdU16String(raw);
        QString topologyId;
        const endpoints::EndpointTopologyIdentity identity = endpoints::resolveEndpointTopology(
            run.world->installation(), enumerator, *endpoint, id, flow == EndpointFlow::Capture, &topologyId);
        const int slot = endpoints::vbCableTopologySlot(identity);
        if (slot < 0 || identity.instanceId.compare(instanceId, Qt::CaseInsensitive) != 0)
            continue;
        if (!seen.insert(id).second)
            duplicate = true;
        (flow == EndpointFlow::Capture ? captureCount : renderCount) += 1;
        std::uint32_t state = 0;
        if (const HRESULT hr = endpoint->state(state); failed(hr))
            throw DeviceOperationFailure{std::uint32_t(hr)};
        listed << QStringLiteral("{\"slot\":%1,\"flow\":%2,\"endpointId\":%3,\"topologyId\":%4,\"instanceId\":%5,"
                                 "\"interfaceClassGuid\":%6,\"reference\":%7,\"state\":%8}")
                      .arg(QString::number(slot), jsonQuote(flowWord(flow)), jsonQuote(id), jsonQuote(topologyId),
                           jsonQuote(identity.instanceId), jsonQuote(kKernelStreamingAudioText), jsonQuote(identity.reference),
                           unsignedDecimal(state));
    }
    const QString defaults = defaultEntries(run);
    if (renderCount > 2 || captureCount > 1)
        duplicate = true;
    const bool complete = !duplicate && (renderCount == 1 || renderCount == 2) && captureCount == 1;
    run.console.out(QStringLiteral("{\"schemaVersion\":2,\"instanceId\":%1,\"containerId\":%2,\"complete\":%3,\"duplicate\":%4,"
                                   "\"renderCount\":%5,\"captureCount\":%6,\"endpoints\":[%7],\"defaults\":%8}\n")
                        .arg(jsonQuote(instanceId), jsonQuote(container), complete ? QStringLiteral("true") : QStringLiteral("false"),
                             duplicate ? QStringLiteral("true") : QStringLiteral("false"), unsignedDecimal(renderCount),
                             unsignedDecimal(captureCount), listed.join(QLatin1Char(',')), defaults));
    return kExitSuccess;
}

} // namespace zolv::devicecontrol
