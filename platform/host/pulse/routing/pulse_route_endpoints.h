#pragma once

#include "platform/host/audio/interfaces/route_endpoints.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zolv::platform::host {

// The route endpoints on the desktop's sound server. The server has one default sink for every
// role: each role reads it and each set sets it, as a system that moves every role along. Mute is
// the sink's mute; the master level is the sink's highest channel volume over the server's normal
// one. Every read asks the server anew after what came before it completed.
//
// The server carries no setter's context: a mute set remembers the state it asked for, and the
// first notification that shows that state carries the set's context; a set that changed nothing
// leaves nothing to remember, and what no notification confirmed within a second is forgotten.
// Notifications come from the sink's change events, on the sound server library's thread; an
// event that leaves mute and volumes as they were (a state, latency or port change) is none.
// A watch belongs to the server connection it was made on: after a server restart it hears
// nothing more.
// PipeWire's pulse server keeps a view of the defaults per client, and under load a long-lived
// client's view can stop following them: once a set is not seen on the connection but a new
// connection sees it, the defaults are read on a new connection each time from then on.
//
// Thread use: as RouteEndpoints; never the sound server library's thread.
class PulseRouteEndpoints final : public RouteEndpoints
{
public:
    // `devices` must outlive the endpoints; `timeoutMs` bounds each wait for the server.
    explicit PulseRouteEndpoints(PulseEndpointDevices &devices, int timeoutMs = 2000);
    ~PulseRouteEndpoints() override;
    PulseRouteEndpoints(const PulseRouteEndpoints &) = delete;
    PulseRouteEndpoints &operator=(const PulseRouteEndpoints &) = delete;

    HRESULT renderDefault(std::uint32_t role, std::u16string &id) override;
    HRESULT setRenderDefault(std::uint32_t role, std::u16string_view id) override;
    HRESULT endpointState(std::u16string_view id, std::uint32_t &state, EndpointFlow &flow) override;
    HRESULT mute(std::u16string_view id, bool &muted) override;
    HRESULT setMute(std::u16string_view id, bool muted, const QUuid &context) override;
    HRESULT volume(std::u16string_view id, VolumeSnapshot &snapshot) override;
    HRESULT watchVolume(std::u16string_view id, std::shared_ptr<VolumeListener> listener, std::uint64_t &handle) override;
    void unwatchVolume(std::uint64_t handle) override;

    struct Watches;

private:
    // The device as the server describes it now: a sink, or a source (`isSink` false).
    HRESULT readDevice(std::u16string_view id, PulseDevice &device, std::shared_ptr<PulseConnection> &connection);
    HRESULT readSink(std::u16string_view id, PulseDevice &sink, std::shared_ptr<PulseConnection> &connection);

    // The default sink's name as a connection opened for this read sees it; empty without one.
    std::string freshDefaultSinkName() const;

    PulseEndpointDevices &m_devices;
    const int m_timeoutMs;
    std::atomic<bool> m_staleDefaultView{false};
    std::shared_ptr<Watches> m_watches;
};

// What a sink's volume control shows, from its description.
VolumeSnapshot volumeSnapshotOf(const PulseDevice &sink);

} // namespace zolv::platform::host
