/*
 * Presents the sound server's catalog to discovery as device lists and native facts. Both lists
 * come from one filter over the endpoints, run for the wanted direction. The facts are built in
 * two steps: the platform adapters' facts are copied first, then the sink monitors and recorded
 * sinks are added to them by endpoint id while a connection is live. No result is kept between
 * calls, so each call reads the catalog again.
 */
#include "apps/engine/devices/discovery_sources/server_device_sources.h"

#include "platform/adapters/endpoint_roles.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/pulse/virtual_devices/pulse_slot_sinks.h"
#include "platform/host/pulse/virtual_devices/pulse_recorded_sinks.h"
#include "platform/host/pulse/virtual_devices/pulse_virtual_sinks.h"

#include <algorithm>

namespace zolv::engine {

namespace {

using platform::host::EndpointDescription;
using platform::host::EndpointFlow;

// The server's own limits of a stream's rate and channel count.
constexpr int kMinimumRate = 1;
constexpr int kMaximumRate = 384000;
constexpr int kMaximumChannels = 32;
constexpr std::uint32_t kConsoleRole = 0;
constexpr std::uint32_t kActiveState = 1;

} // namespace

// Both bounds are inclusive: 384000 Hz with 32 channels passes, while 384001 Hz, 33 channels, a
// rate of 0 or an unknown sample format does not.
bool soundServerSupportsFormat(const DeviceFormat &format)
{
    return format.sampleRate >= kMinimumRate && format.sampleRate <= kMaximumRate && format.channels >= 1
        && format.channels <= kMaximumChannels && format.sampleFormat != SampleFormat::Unknown;
}

// Only a reference is kept, so the endpoint devices must outlive this object.
ServerDeviceSources::ServerDeviceSources(platform::host::PulseEndpointDevices &devices)
    : m_devices(devices)
{
}

QList<ListedAudioDevice> ServerDeviceSources::listed(bool capture) const
{
    const EndpointFlow flow = capture ? EndpointFlow::Capture : EndpointFlow::Render;
    std::u16string defaultId;
    // A failed lookup is not an error for the list: the id is emptied, and the devices are then
    // listed with none marked as default.
    if (platform::host::failed(m_devices.defaultEndpoint(flow, kConsoleRole, defaultId)))
        defaultId.clear();
    // The own virtual endpoints' sinks are listed as their slots, never as outputs of their own.
    const std::vector<std::u16string> ownSinks = capture ? std::vector<std::u16string>()
                                                         : platform::host::findPulseSlotSinks(m_devices).ownSinks;
    QList<ListedAudioDevice> result;
    for (const EndpointDescription &endpoint : m_devices.endpoints()) {
        // The default endpoint gets no exemption from these tests. If it is filtered out, the list
        // holds no default device and no other entry takes its place.
        if (endpoint.flow != flow || endpoint.loopbackOnly || endpoint.state != kActiveState
            || std::find(ownSinks.begin(), ownSinks.end(), endpoint.id) != ownSinks.end())
            continue;
        ListedAudioDevice device;
        device.id = QString::fromStdU16String(endpoint.id).toUtf8();
        device.description = endpoint.friendlyName;
        device.isDefault = !defaultId.empty() && endpoint.id == defaultId;
        // The sample type follows isFloat alone, so an endpoint that is not float is given as
        // Int16.
        device.preferredFormat = {int(endpoint.sampleRate), int(endpoint.channels),
                                  endpoint.isFloat ? SampleFormat::Float : SampleFormat::Int16};
        // A free function, not a question to the device: the entry holds no reference to the
        // server and can be used after this object is gone.
        device.supportsFormat = soundServerSupportsFormat;
        result.append(std::move(device));
    }
    return result;
}

QList<ListedAudioDevice> ServerDeviceSources::audioInputs() const
{
    return listed(true);
}

QList<ListedAudioDevice> ServerDeviceSources::audioOutputs() const
{
    return listed(false);
}

// The facts keep the order of the adapters' list. The second step only fills fields of facts that
// already exist, so a server device the adapters did not report gains no fact of its own.
EndpointRoles ServerDeviceSources::endpointRoles() const
{
    EndpointRoles facts;
    for (const platform::EndpointRole &native : platform::endpointRoles()) {
        EndpointRole fact;
        fact.id = native.id;
        fact.capture = native.capture ? 1 : 0;
        fact.role = std::uint32_t(native.role);
        fact.linkedEndpointId = native.cablePartnerId;
        fact.jackKnown = native.jackKnown;
        fact.jackConnected = native.jackConnected;
        fact.virtualCable = native.virtualCable;
        fact.softwareEnumerated = native.softwareEnumerated;
        fact.mixerEndpoint = native.voicemeeterEndpoint;
        fact.mixerIngress = native.voicemeeterOut6;
        fact.mixerDeviceId = native.voicemeeterInstanceId;
        fact.multichannel = native.cableMultichannel;
        fact.usbDuplex = native.usbDuplex;
        // The bus is meaningful for capture endpoints only; a render endpoint gets 0, which stands
        // for unknown.
        fact.physicalBus = native.capture ? std::uint32_t(native.physicalInputBus) : 0;
        facts.push_back(std::move(fact));
    }
    // Without a live connection the adapters' facts are still returned, with virtualSinkMonitorId
    // and recordedRenderIds left empty.
    if (const auto connection = m_devices.liveConnection()) {
        // Devices and streams are fetched once and shared by both loops below, so the monitor ids
        // and the recorded sinks are derived from the same device list.
        const std::vector<platform::host::PulseDevice> devices = connection->devices();
        const std::vector<platform::host::PulseClientStream> streams = connection->clientStreams();
        // The direction is compared as well as the id, so that a monitor is attached to a render
        // fact only.
        for (const platform::host::PulseVirtualSink &sink : platform::host::findPulseVirtualSinks(devices))
            for (EndpointRole &fact : facts)
                if (fact.id == sink.sinkId && fact.capture == 0)
                    fact.virtualSinkMonitorId = sink.monitorId;
        // Sinks are skipped because only a source can record something. The recorded sinks are
        // worked out from the full device and stream lists, and only for a source that has a
        // matching capture fact.
        for (const platform::host::PulseDevice &device : devices) {
            if (device.isSink)
                continue;
            for (EndpointRole &fact : facts)
                if (fact.id == device.endpoint.id && fact.capture != 0)
                    fact.recordedRenderIds = platform::host::pulseRecordedSinks(devices, streams, device);
        }
    }
    return facts;
}

} // namespace zolv::engine
