#pragma once

#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/vocabulary/hresult.h"

#include <QUuid>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zolv::platform::host {

// What the route guardian changes on the machine's render endpoints: the default per role, an
// endpoint's mute with the setter's context, and what its volume control shows, with notifications
// of every change of it. Roles by value: 0 console, 1 multimedia, 2 communications; defaults are
// render defaults only. Every read asks the system anew (never a copy kept from an earlier read),
// so a read after a set is a true readback.
//
// Results: 0x80070490 for an unknown endpoint or a role without a default, E_INVALIDARG for a role
// above 2 or a capture endpoint's volume, AUDCLNT_E_SERVICE_NOT_RUNNING when the audio system does
// not answer.
//
// Thread use: every member from any thread but the notification thread, and none from the main
// thread (they wait on the audio system). Listeners run on the implementation's own notification
// thread, one notification at a time.

// Channel levels beyond this many cannot be compared; a snapshot or notification may report more.
inline constexpr std::size_t kMaxComparedVolumeChannels = 64;

// An endpoint's volume control at one moment: mute, master scalar and per-channel scalars (0 … 1;
// a sound server's level above its normal one reads above 1).
struct VolumeSnapshot {
    bool muted = false;
    float master = 0.0f;
    std::vector<float> channels;

    bool operator==(const VolumeSnapshot &) const = default;
};

// One change of an endpoint's volume control, with the context its setter passed: null when the
// setter passed none (an outside program, the system's own volume control).
struct VolumeNotification {
    QUuid context;
    VolumeSnapshot volume;
};

class VolumeListener
{
public:
    virtual ~VolumeListener() = default;
    // Runs on the notification thread; it must return quickly and call no member of the endpoints.
    virtual void volumeChanged(const VolumeNotification &notification) = 0;
};

class RouteEndpoints
{
public:
    virtual ~RouteEndpoints() = default;

    // The render default of the role.
    virtual HRESULT renderDefault(std::uint32_t role, std::u16string &id) = 0;
    // Makes the render endpoint the default of the role; S_OK once the system took the request (it
    // may have moved other roles along, or kept another endpoint: read it back).
    virtual HRESULT setRenderDefault(std::uint32_t role, std::u16string_view id) = 0;
    // The endpoint's state (1 active, 2 disabled, 4 not present, 8 unplugged) and flow.
    virtual HRESULT endpointState(std::u16string_view id, std::uint32_t &state, EndpointFlow &flow) = 0;

    // The mute of a render endpoint.
    virtual HRESULT mute(std::u16string_view id, bool &muted) = 0;
    // Sets it on behalf of `context`, which the notification of the change carries: S_OK when the
    // mute changed, S_FALSE when the endpoint already had it (no notification then).
    virtual HRESULT setMute(std::u16string_view id, bool muted, const QUuid &context) = 0;
    // Mute, master and every channel's level of a render endpoint.
    virtual HRESULT volume(std::u16string_view id, VolumeSnapshot &snapshot) = 0;

    // Notifications of the render endpoint's volume control go to `listener`, which the endpoints
    // hold until unwatchVolume; `handle` names the watch.
    virtual HRESULT watchVolume(std::u16string_view id, std::shared_ptr<VolumeListener> listener,
                                std::uint64_t &handle) = 0;
    // Ends a watch; once it returns, its listener is not called again (a running call is waited for).
    virtual void unwatchVolume(std::uint64_t handle) = 0;
};

} // namespace zolv::platform::host
