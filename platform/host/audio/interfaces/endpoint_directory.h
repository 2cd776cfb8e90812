#pragma once

#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/vocabulary/hresult.h"

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolv::platform::host {

// What a device list reads about the machine's audio endpoints besides their streams: every endpoint
// with its state, name, form factor and hardware identity, the default per role, endpoint volume and
// mute, and notifications of changes. Roles by value: 0 console, 1 multimedia, 2 communications.
//
// Thread use: every member may be called from any thread. Observers are called on the catalog's own
// thread, one at a time, and must return quickly without calling setVolume or setMute and waiting.

// Endpoint form factors by value.
inline constexpr std::uint32_t kFormFactorSpeakers = 1;
inline constexpr std::uint32_t kFormFactorHeadphones = 3;
inline constexpr std::uint32_t kFormFactorMicrophone = 4;
inline constexpr std::uint32_t kFormFactorHeadset = 5;
inline constexpr std::uint32_t kFormFactorHandset = 6;
inline constexpr std::uint32_t kFormFactorDigitalDisplay = 9;
inline constexpr std::uint32_t kFormFactorUnknown = 10;

struct EndpointDescription {
    std::u16string id;
    EndpointFlow flow = EndpointFlow::Render;
    std::uint32_t state = 1; // 1 active, 8 unplugged
    QString friendlyName;
    std::uint32_t formFactor = kFormFactorUnknown;
    QString hardwareIdentity; // "BT:…" for a Bluetooth endpoint
    // A capture endpoint that only carries what a render endpoint plays; never a microphone.
    bool loopbackOnly = false;
    std::u16string loopbackOf; // the render endpoint it carries
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    bool isFloat = true; // false: 16-bit integer
    float volume = 1.0f; // 0 … 1
    bool muted = false;

    bool operator==(const EndpointDescription &) const = default;
};

struct EndpointObserver {
    virtual ~EndpointObserver() = default;
    virtual void endpointAdded(const EndpointDescription &) {}
    virtual void endpointRemoved(std::u16string_view) {}
    virtual void endpointStateChanged(std::u16string_view, std::uint32_t) {}
    // Sent for each of the three roles.
    virtual void defaultEndpointChanged(EndpointFlow, std::uint32_t, std::u16string_view) {}
    virtual void endpointVolumeChanged(std::u16string_view, float, bool) {}
    // The server's graph between the endpoints changed without an endpoint coming or going: a
    // filter's master became known, or a loopback's streams came, went or moved.
    virtual void endpointGraphChanged() {}
    // A process opened a playback stream on the render endpoint: a new audio session there.
    virtual void sessionCreated(std::u16string_view /*endpointId*/, std::uint32_t /*pid*/) {}
};

class EndpointDirectory
{
public:
    virtual ~EndpointDirectory() = default;
    // Every endpoint in either flow, loopback-only sources included (marked).
    virtual std::vector<EndpointDescription> endpoints() = 0;
    // The default endpoint of the flow and role: S_OK, or 0x80070490 when there is none.
    virtual HRESULT defaultEndpoint(EndpointFlow flow, std::uint32_t role, std::u16string &id) = 0;
    // Endpoint volume (0 … 1) and mute; the change arrives as a notification.
    virtual HRESULT setVolume(std::u16string_view id, float volume) = 0;
    virtual HRESULT setMute(std::u16string_view id, bool muted) = 0;
    // The observer stays registered until removed; remove it before it is destroyed.
    virtual void addObserver(EndpointObserver *observer) = 0;
    virtual void removeObserver(EndpointObserver *observer) = 0;
};

} // namespace zolv::platform::host
