#pragma once

#include "platform/host/audio/interfaces/audio_policy.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

namespace zolv::platform::host {

// The per-application render defaults on the desktop's sound server: a process's preference is the
// stream-restore entry of its application, "sink-input-by-application-name:" followed by the
// "application.name" of each client of the server whose "application.process.id" is the process.
// The entry's device is the preference of every role; removing it rewrites the entry without a
// device, keeping its volume and mute, and moves no stream (a process's open streams stay where
// they play). A process without a client on the server, or a server without the stream-restore
// extension, answers E_INVALIDARG: no audio identity. Render flow only; either factory id serves.
// Only removal is served (E_NOTIMPL for an endpoint): another application's default is set by moving
// its streams.
//
// Thread use: any thread but the sound server library's; the calls wait on the server.
class PulseApplicationDefaults final : public AudioPolicy
{
public:
    // `devices` must outlive the defaults and every factory they hand out.
    explicit PulseApplicationDefaults(PulseEndpointDevices &devices, int timeoutMs = 2000);

    HRESULT activateFactory(const QUuid &interfaceId, std::unique_ptr<AudioPolicyFactory> &factory) override;

    // The factory's two calls. A preference names the sink's endpoint id ("pulse:sink:<name>"); a
    // set removes it (a null endpoint id).
    HRESULT get(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, std::u16string &endpointId);
    HRESULT set(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, const std::u16string *endpointId);

private:
    PulseEndpointDevices &m_devices;
    const int m_timeoutMs;
};

} // namespace zolv::platform::host
