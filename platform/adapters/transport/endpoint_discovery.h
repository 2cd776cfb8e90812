#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <string>

// Which capture endpoints of the virtual audio driver carry which transport slot, and whether the
// virtual endpoint service runs as expected.
namespace zolv::platform {

inline constexpr int kTransportSlotCount = 5;   // live, mix2 .. mix5
inline constexpr int kReturnSlotIndex = 5;      // the return endpoint
inline constexpr int kDiscoveredSlotCount = 6;
inline constexpr char16_t kVirtualAudioHardwareId[] = u"Root\\ZolvVirtualAudioV1";
inline const QString kEndpointServiceName = QStringLiteral("ZolvAudioEndpoint");
inline const QString kEndpointPipeName = QStringLiteral("ZolvAudioEndpointV1");

using DiscoveredIds = std::array<std::u16string, kDiscoveredSlotCount>;

// "zolv-endpoint:live", "zolv-endpoint:mix2" … for 0 to 4; empty for any other index.
QString liveSlotName(int index);
// The topology reference name of the slot's capture endpoint (index 0 to 5).
std::u16string slotReferenceName(int index);

// The service's process id; 0 when it is not installed, not running, not in a process of its own or
// not started as "LocalSystem".
std::uint32_t queryEndpointService();

// The capture endpoint ids and topology filter paths of the six slots; a slot not found, or found
// twice, stays empty. Ends the process while the regression fixture is installed.
void discoverSlots(DiscoveredIds &endpointIds, DiscoveredIds &topologyIds);

} // namespace zolv::platform
