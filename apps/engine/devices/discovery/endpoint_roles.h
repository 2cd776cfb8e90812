#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// The native facts about every active endpoint that device discovery merges into the inventory:
// direction, role, jack, virtual cable and mixer identity, bus. The platform adapter that gathers
// them is not part of the engine; discovery reads them through NativeEndpointFacts.

namespace zolv::engine {

struct EndpointRole {
    std::u16string id; // the platform endpoint id
    std::uint8_t capture = 0; // 1 capture, 0 render
    std::uint32_t role = 0;   // 0 unknown, 1 microphone, 2 headphones, 3 speakers, 4 line-level
    std::u16string linkedEndpointId;
    std::uint8_t jackKnown = 0;
    std::uint8_t jackConnected = 0;
    std::uint8_t virtualCable = 0;
    std::uint8_t softwareEnumerated = 0;
    std::uint8_t mixerEndpoint = 0;
    std::uint8_t mixerIngress = 0;
    std::u16string mixerDeviceId;
    std::uint8_t multichannel = 0;
    std::uint8_t usbDuplex = 0;
    std::uint32_t physicalBus = 0; // capture only: 0 unknown, 1 onboard, 2 USB, 3 USB camera
    // Render only: a stereo virtual sink of the sound server and the monitor it is recorded from.
    std::u16string virtualSinkMonitorId;
    // Capture only: the render endpoints whose sound this endpoint records in the end, as the sound
    // server's graph tells (a remap source over a sink's monitor records that sink).
    std::vector<std::u16string> recordedRenderIds;
};

using EndpointRoles = std::vector<EndpointRole>;

// "microphone", "headphones", "speakers", "line-level"; "unknown" for any other number.
QString endpointRoleName(std::uint32_t role);

// The role of the single fact with this id and direction; 0 when there is none or several, or
// when the id is empty or holds a NUL character.
std::uint32_t roleOf(const EndpointRoles &facts, std::u16string_view id, bool capture);

} // namespace zolv::engine
