#pragma once

#include "platform/host/audio/interfaces/endpoint_catalog.h"

#include <string>
#include <string_view>
#include <vector>

// Recognises the two families of virtual audio cables among the endpoints without friendly names:
// the device behind the endpoint's topology connector, its instance id and filter reference string,
// and the device node's hardware ids. The device-node tree is the installed host system's.

namespace zolv::platform {

struct VirtualCableIdentity {
    std::u16string endpointId;
    std::u16string deviceInstanceId; // of the device behind the topology connector
    std::u16string referenceString;  // its filter interface's reference string
    bool capture = false;
    // The device was verified as one of the family the last step examined: the first cable family
    // after identifyVirtualCable, the mixer family after refineVoicemeeterIdentity.
    bool verified = false;

    bool operator==(const VirtualCableIdentity &) const = default;
};

// Reads a text property of 1 to maximum - 1 characters into `value`; false leaves it unchanged.
bool readStringProperty(host::AudioEndpoint &endpoint, host::EndpointProperty key, std::size_t maximum,
                        std::u16string &value);

VirtualCableIdentity identifyVirtualCable(host::EndpointEnumerator *enumerator, host::AudioEndpoint *endpoint,
                                          std::u16string_view endpointId, bool capture);
VirtualCableIdentity refineVoicemeeterIdentity(VirtualCableIdentity identity);
// The mixer family's topology index 0 to 15 (render sides even), or -1.
int mapVoicemeeterTopology(const VirtualCableIdentity &identity);
// 1 for the first cable's capture side, 0 for its render side, -1 otherwise.
int cableTopologySide(const VirtualCableIdentity &identity);
// The refined identity of every endpoint of both flows (render first) whose state is in the mask;
// empty when any enumeration step fails.
std::vector<VirtualCableIdentity> listVirtualCableEndpoints(host::EndpointEnumerator *enumerator,
                                                            std::uint32_t stateMask);

} // namespace zolv::platform
