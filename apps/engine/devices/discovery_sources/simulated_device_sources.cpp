/*
 * Turns a set of simulated endpoints into the answers that device discovery asks for.
 * fromWorldDescription parses the JSON once into an object; after that the const methods filter
 * the stored endpoints at each call and build new lists. The device lists and the roles are
 * separate views of the same endpoints: an active endpoint whose facts say it is not listed is
 * missing from the lists and still gets a role. sources() gives out pointers to this object, so
 * the object must outlive what it returns.
 */
#include "apps/engine/devices/discovery_sources/simulated_device_sources.h"

#include <QJsonArray>

namespace zolv::engine {
namespace {

using platform::host::SimEndpoint;
using platform::host::SimFlow;
using platform::host::SimFormat;
using platform::host::SimListedFormat;

// The float flag is tested before the width, so a 32-bit float format gives Float and not Int32. A
// width without a case, such as 24 valid bits, gives Unknown.
SampleFormat sampleFormatOf(const SimFormat &format)
{
    if (format.isFloat)
        return SampleFormat::Float;
    switch (format.validBits) {
    case 8:
        return SampleFormat::UInt8;
    case 16:
        return SampleFormat::Int16;
    case 32:
        return SampleFormat::Int32;
    default:
        return SampleFormat::Unknown;
    }
}

// Without listed formats the list accepts the mix rate with up to the mix channel count, float
// or 16-bit, as a shared-mode device converts those.
std::function<bool(const DeviceFormat &)> formatSupport(const SimEndpoint &endpoint)
{
    // The list and the mix format are copied into the returned function, which therefore stays
    // usable after the endpoint is gone.
    const std::vector<SimListedFormat> listed = endpoint.facts.listedFormats;
    const SimFormat mix = endpoint.mixFormat;
    return [listed, mix](const DeviceFormat &format) {
        const bool float32 = format.sampleFormat == SampleFormat::Float;
        if (!float32 && format.sampleFormat != SampleFormat::Int16)
            return false;
        if (listed.empty())
            return format.sampleRate == int(mix.rate) && format.channels >= 1 && format.channels <= int(mix.channels);
        // With a list, rate and channel count must match exactly. An entry of 48000 Hz, 2
        // channels, not float accepts 48000 Hz stereo Int16 but refuses mono, which the rule for
        // an empty list would accept from a 48000 Hz stereo mix.
        for (const SimListedFormat &accepted : listed) {
            if (int(accepted.rate) == format.sampleRate && int(accepted.channels) == format.channels
                && accepted.isFloat == float32)
                return true;
        }
        return false;
    };
}

} // namespace

SimulatedDeviceSources::SimulatedDeviceSources(std::vector<SimEndpoint> endpoints, bool serviceAvailable,
                                               std::array<QString, kVirtualEndpointSlotCount> slotEndpointIds)
    : m_endpoints(std::move(endpoints))
    , m_serviceAvailable(serviceAvailable)
    , m_slotEndpointIds(std::move(slotEndpointIds))
{
}

bool SimulatedDeviceSources::fromWorldDescription(const QJsonObject &description,
                                                  std::unique_ptr<SimulatedDeviceSources> &sources, QString *error)
{
    // The endpoints are gathered here and the output pointer is set only at the end, so a
    // malformed endpoint leaves the caller's pointer as it was.
    std::vector<SimEndpoint> endpoints;
    for (const QJsonValue &value : description.value(QLatin1StringView("endpoints")).toArray()) {
        SimEndpoint endpoint;
        if (!SimEndpoint::fromJson(value.toObject(), endpoint, error))
            return false;
        endpoints.push_back(std::move(endpoint));
    }
    // A missing "endpointService" reads as an empty object: the service is then unavailable and
    // the slot ids are empty.
    const QJsonObject service = description.value(QLatin1StringView("endpointService")).toObject();
    std::array<QString, kVirtualEndpointSlotCount> slotIds;
    const QJsonArray slotList = service.value(QLatin1StringView("slots")).toArray();
    // QJsonArray::at gives an undefined value past the end, which reads as an empty string. A list
    // of two ids thus fills slots 0 and 1 and leaves the others empty; surplus entries are
    // ignored.
    for (int slot = 0; slot < kVirtualEndpointSlotCount; ++slot)
        slotIds[std::size_t(slot)] = slotList.at(slot).toString();
    sources = std::make_unique<SimulatedDeviceSources>(std::move(endpoints),
                                                       service.value(QLatin1StringView("available")).toBool(), slotIds);
    return true;
}

DeviceDiscoverySources SimulatedDeviceSources::sources(const QString &programFolder) const
{
    return {this, this, this, programFolder};
}

QList<ListedAudioDevice> SimulatedDeviceSources::listed(SimFlow flow) const
{
    QList<ListedAudioDevice> devices;
    for (const SimEndpoint &endpoint : m_endpoints) {
        if (endpoint.flow != flow || endpoint.state != platform::host::kEndpointActive || !endpoint.facts.listed)
            continue;
        ListedAudioDevice device;
        // An id given in the facts wins; without one the endpoint's own UTF-16 id is used, encoded
        // as UTF-8.
        device.id = endpoint.facts.listedId.isEmpty() ? QString::fromStdU16String(endpoint.id).toUtf8()
                                                      : endpoint.facts.listedId;
        device.description = endpoint.friendlyName;
        device.isDefault = endpoint.facts.isDefault;
        device.preferredFormat = {int(endpoint.mixFormat.rate), int(endpoint.mixFormat.channels),
                                  sampleFormatOf(endpoint.mixFormat)};
        device.supportsFormat = formatSupport(endpoint);
        devices.append(device);
    }
    return devices;
}

QList<ListedAudioDevice> SimulatedDeviceSources::audioInputs() const
{
    return listed(SimFlow::Capture);
}

QList<ListedAudioDevice> SimulatedDeviceSources::audioOutputs() const
{
    return listed(SimFlow::Render);
}

EndpointRoles SimulatedDeviceSources::endpointRoles() const
{
    EndpointRoles roles;
    for (const SimEndpoint &endpoint : m_endpoints) {
        if (endpoint.state != platform::host::kEndpointActive)
            continue;
        const auto &facts = endpoint.facts;
        EndpointRole role;
        role.id = endpoint.id;
        role.capture = endpoint.flow == SimFlow::Capture ? 1 : 0;
        role.role = facts.role;
        role.linkedEndpointId = facts.linkedEndpointId;
        role.jackKnown = facts.jackKnown;
        role.jackConnected = facts.jackConnected;
        role.virtualCable = facts.virtualCable;
        role.softwareEnumerated = facts.softwareEnumerated;
        role.mixerEndpoint = facts.mixerEndpoint;
        role.mixerIngress = facts.mixerIngress;
        role.mixerDeviceId = facts.mixerDeviceId;
        role.multichannel = facts.multichannel;
        role.usbDuplex = facts.usbDuplex;
        // The bus is passed on for captures only; a render endpoint reports 0 whatever its facts
        // hold.
        role.physicalBus = role.capture ? facts.physicalBus : 0;
        roles.push_back(role);
    }
    return roles;
}

} // namespace zolv::engine
