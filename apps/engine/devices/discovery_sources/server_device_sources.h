#pragma once

#include "apps/engine/devices/discovery/device_discovery_sources.h"

namespace zolv::platform::host {
class PulseEndpointDevices;
} // namespace zolv::platform::host

// Discovery's device lists and native facts on the desktop's sound server, both read from the one
// connection the engine's streams use, so that a pass never sees a list that lags behind the
// server's own events. A device's id bytes are its endpoint id ("pulse:sink:<name>",
// "pulse:source:<name>") in UTF-8: the id the streams open and the platform adapters' facts carry.
// Monitors are never listed as inputs (they carry a sink's playback, never a microphone), an
// unplugged port's device is not listed, and neither is a sink of the own virtual endpoints (their
// slots stand for them). A stereo null sink the server makes itself carries its monitor's id as the
// system route takeover's virtual endpoint. The server converts any rate and channel layout a stream
// asks for, so a device supports every format within the server's limits; its preferred format is
// the rate, channel count and sample type the server gives the device.
//
// Thread use: any thread but the sound server library's own; nothing here waits on the server
// beyond what the connection itself waits for a reconnect (see PulseEndpointDevices).

namespace zolv::engine {

class ServerDeviceSources final : public AudioDeviceList, public NativeEndpointFacts
{
public:
    explicit ServerDeviceSources(platform::host::PulseEndpointDevices &devices);

    QList<ListedAudioDevice> audioInputs() const override;
    QList<ListedAudioDevice> audioOutputs() const override;
    // The platform adapters' facts of the installed host system, which reads the same server.
    EndpointRoles endpointRoles() const override;

private:
    QList<ListedAudioDevice> listed(bool capture) const;

    platform::host::PulseEndpointDevices &m_devices;
};

// Whether the sound server accepts a stream of this format on any of its devices.
bool soundServerSupportsFormat(const DeviceFormat &format);

} // namespace zolv::engine
