#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// What every active endpoint is: its role from the form factor, its jack, whether it is one side of
// the first virtual cable family (and which endpoint is the other side), whether it is a software
// device or a mixer-family endpoint, the bus of an input, and whether it belongs to the single USB
// device with both an input and an output. Read from the installed host system; no call reports an
// error, a failed query gives the field's neutral value.

namespace zolv::platform {

struct VirtualCableIdentity;

struct EndpointRole {
    std::u16string id;
    bool capture = false;
    int role = 0; // 0 unknown, 1 microphone, 2 headphones, 3 speakers, 4 line-level
    std::u16string cablePartnerId;
    bool jackKnown = false;
    bool jackConnected = false;
    bool virtualCable = false;
    bool softwareEnumerated = false;
    bool voicemeeterEndpoint = false;
    bool voicemeeterOut6 = false;
    std::u16string voicemeeterInstanceId;
    bool cableMultichannel = false;
    bool usbDuplex = false;
    int physicalInputBus = 0; // capture only: 1 onboard, 2 USB, 3 USB with a camera

    bool operator==(const EndpointRole &) const = default;
};

// Active capture endpoints first, then active render endpoints, each in enumeration order.
class EndpointRoles : public std::vector<EndpointRole>
{
public:
    using std::vector<EndpointRole>::vector;
    // The role of the single entry of that flow with exactly this id; 0 otherwise.
    int roleOf(std::u16string_view id, bool capture) const;
};

// Jack facts: bit 0 a presence-detecting jack, bit 8 something plugged in.
inline constexpr std::uint32_t kJackKnownBit = 0x1;
inline constexpr std::uint32_t kJackConnectedBit = 0x100;

QString endpointRoleName(int role);

EndpointRoles endpointRoles();
// For each given capture endpoint id with a presence-detecting jack: whether it is plugged in.
std::map<std::u16string, bool> readCaptureJacks(const std::map<std::u16string, bool> &endpointIds);
std::u16string findCablePartner(const std::vector<VirtualCableIdentity> &identities, const EndpointRole &entry,
                                bool capture);

namespace host {
class AudioEndpoint;
}
std::uint32_t probeEndpointJack(host::AudioEndpoint *endpoint);

} // namespace zolv::platform
