/*
 * Works out which virtual cable, if any, stands behind an audio endpoint. identifyVirtualCable
 * follows the endpoint's connector to its device, collects the ids and checks the device node for
 * the first cable family; refineVoicemeeterIdentity takes that result and checks it for the mixer
 * family instead. The two mapping functions then turn a verified identity into a number by its
 * reference string. listVirtualCableEndpoints runs the first two steps over both flows.
 */
#include "platform/adapters/virtual_cable_identity.h"

#include "platform/adapters/ascii_text.h"
#include "platform/adapters/device_node_reads.h"
#include "platform/host/devices/device_node_tree.h"
#include "platform/host/host_system.h"

namespace zolv::platform {

namespace {

// Passed to readStringProperty as a limit that leaves room for a terminator, so ids of up to 199
// characters are accepted.
constexpr std::size_t kInstanceIdMaximum = 200;
constexpr std::size_t kReferenceStringMaximum = 4096;
constexpr std::size_t kIdentityFieldMaximum = 4096;
constexpr int kMixerPairs = 8;

constexpr std::u16string_view kCableHardwareId = u"VBAudioVACWDM";
constexpr std::u16string_view kMixerHardwareId = u"VBVoicemeeterVAIO";
constexpr std::u16string_view kCableCaptureFilter = u"VBAudioVACWDM2022_In1_Topo_E51A78A01FB200001";
constexpr std::u16string_view kCableRenderFilter = u"VBAudioVACWDM2022_Out1_Topo_E51A78A01FB100001";

bool usableField(std::u16string_view text)
{
    return !text.empty() && text.size() <= kIdentityFieldMaximum && !hasEmbeddedNul(text);
}

// The pair number appears twice, after In or Out and as the last digit: capture pair 3 has In3 and
// ends in 200003. The fixed zeros before it fit one-digit pairs only, which kMixerPairs respects.
std::u16string mixerFilterName(bool capture, int pair)
{
    const std::u16string number = QString::number(pair).toStdU16String();
    if (capture)
        return u"VBVoicemeeterVAIO2023_In" + number + u"_Topo_E51A78A01FB20000" + number;
    return u"VBVoicemeeterVAIO2023_Out" + number + u"_Topo_E51A78A01FB10000" + number;
}

// Render sides get even numbers and capture sides odd ones: pair 1 gives 0 and 1, pair 8 gives 14
// and 15. The name is compared only with those of the identity's own direction.
int mixerIndexOf(const VirtualCableIdentity &identity)
{
    for (int pair = 1; pair <= kMixerPairs; ++pair) {
        if (equalsIgnoringAsciiCase(identity.referenceString, mixerFilterName(identity.capture, pair)))
            return identity.capture ? 2 * pair - 1 : 2 * pair - 2;
    }
    return -1;
}

// Locates the node and reads its id back; the id must equal `instanceId` ignoring case.
bool locateMatching(const host::DeviceNodeTree &tree, std::u16string_view instanceId, host::DeviceNode &node,
                    std::u16string &readBack)
{
    return tree.locate(instanceId, node) && readDeviceId(tree, node, readBack)
        && equalsIgnoringAsciiCase(readBack, instanceId);
}

} // namespace

bool readStringProperty(host::AudioEndpoint &endpoint, host::EndpointProperty key, std::size_t maximum,
                        std::u16string &value)
{
    host::PropertyValue read;
    if (host::failed(endpoint.property(key, read)) || read.type != host::PropertyValue::Type::String)
        return false;
    // The text ends at its first NUL, if it has one; find returns npos otherwise and the size
    // wins. Text that is too long is refused, not cut: with a maximum of 200, 199 characters pass
    // and 200 fail.
    const std::size_t length = std::min(read.text.find(u'\0'), std::min(read.text.size(), maximum));
    if (length < 1 || length + 1 > maximum)
        return false;
    value = read.text.substr(0, length);
    return true;
}

// Each early return hands back what was collected so far with verified false. A mixer device also
// comes out unverified, but with its instance id and reference string filled in, which
// refineVoicemeeterIdentity needs.
VirtualCableIdentity identifyVirtualCable(host::EndpointEnumerator *enumerator, host::AudioEndpoint *endpoint,
                                          std::u16string_view endpointId, bool capture)
{
    VirtualCableIdentity identity;
    identity.endpointId = std::u16string(endpointId);
    identity.capture = capture;
    if (!enumerator || !endpoint || endpointId.empty())
        return identity;

    // The id obtained here names the device on the other side of the connector, and the properties
    // below are read from that device, not from the endpoint.
    std::u16string connectedId;
    if (host::failed(endpoint->connectedDeviceId(connectedId)) || connectedId.empty())
        return identity;
    std::unique_ptr<host::AudioEndpoint> filter;
    if (host::failed(enumerator->device(connectedId, filter)) || !filter)
        return identity;
    // A class that cannot be read or is empty is let through; only a value that is present and is
    // not the audio category ends the search.
    host::PropertyValue interfaceClass;
    if (host::succeeded(filter->property(host::EndpointProperty::InterfaceClassGuid, interfaceClass))
        && interfaceClass.type != host::PropertyValue::Type::Empty
        && (interfaceClass.type != host::PropertyValue::Type::Guid || interfaceClass.guid != kAudioInterfaceCategory))
        return identity;
    if (!readStringProperty(*filter, host::EndpointProperty::InstanceId, kInstanceIdMaximum, identity.deviceInstanceId))
        return identity;
    if (!readStringProperty(*filter, host::EndpointProperty::InterfaceReferenceString, kReferenceStringMaximum,
                            identity.referenceString))
        return identity;

    const host::DeviceNodeTree *tree = host::installedHostSystem().deviceNodes;
    host::DeviceNode node = 0;
    QUuid deviceClass;
    // Only media-class nodes enumerated under ROOT, as software devices are, go on to the hardware
    // id test.
    if (!tree || !tree->locate(identity.deviceInstanceId, node) || !nodeClass(*tree, node, deviceClass)
        || deviceClass != kMediaDeviceClass || !startsWithIgnoringAsciiCase(identity.deviceInstanceId, u"ROOT\\"))
        return identity;
    // The node must report the id it was located by, so that the hardware ids read next belong to
    // this very device.
    std::u16string readBack;
    if (!readDeviceId(*tree, node, readBack) || !equalsIgnoringAsciiCase(readBack, identity.deviceInstanceId))
        return identity;
    identity.verified = hasHardwareId(*tree, node, kCableHardwareId);
    // Takes over the spelling the device tree uses, since the earlier comparison ignored case.
    if (identity.verified)
        identity.deviceInstanceId = readBack;
    return identity;
}

// Clears the earlier verdict first, so afterwards verified speaks for the mixer family alone. A
// cable of the first family has no mixer filter name and comes back unverified.
VirtualCableIdentity refineVoicemeeterIdentity(VirtualCableIdentity identity)
{
    const int index = mixerIndexOf(identity);
    identity.verified = false;
    if (index < 0 || !usableField(identity.deviceInstanceId))
        return identity;
    const host::DeviceNodeTree *tree = host::installedHostSystem().deviceNodes;
    host::DeviceNode node = 0;
    std::u16string readBack;
    if (!tree || !locateMatching(*tree, identity.deviceInstanceId, node, readBack))
        return identity;
    identity.verified = hasHardwareId(*tree, node, kMixerHardwareId);
    return identity;
}

// Expects an identity from refineVoicemeeterIdentity. One verified as the first cable family gives
// -1, because its reference string matches no mixer filter.
int mapVoicemeeterTopology(const VirtualCableIdentity &identity)
{
    if (!identity.verified || !usableField(identity.endpointId) || !usableField(identity.deviceInstanceId)
        || !usableField(identity.referenceString))
        return -1;
    return mixerIndexOf(identity);
}

// Expects the result of identifyVirtualCable as it is. After refineVoicemeeterIdentity, and so in
// the list below, first-family cables are no longer verified and give -1.
int cableTopologySide(const VirtualCableIdentity &identity)
{
    if (!identity.verified || identity.endpointId.empty() || hasEmbeddedNul(identity.endpointId)
        || identity.deviceInstanceId.empty() || hasEmbeddedNul(identity.deviceInstanceId))
        return -1;
    if (identity.capture)
        return equalsIgnoringAsciiCase(identity.referenceString, kCableCaptureFilter) ? 1 : -1;
    return equalsIgnoringAsciiCase(identity.referenceString, kCableRenderFilter) ? 0 : -1;
}

// A failure at any step throws away what was gathered, so callers do not get a partial list. An
// empty result can therefore mean a failure, a null enumerator or simply no endpoints.
std::vector<VirtualCableIdentity> listVirtualCableEndpoints(host::EndpointEnumerator *enumerator,
                                                            std::uint32_t stateMask)
{
    std::vector<VirtualCableIdentity> identities;
    if (!enumerator)
        return identities;
    for (const host::EndpointFlow flow : {host::EndpointFlow::Render, host::EndpointFlow::Capture}) {
        std::unique_ptr<host::EndpointCollection> collection;
        std::uint32_t count = 0;
        if (host::failed(enumerator->enumerate(flow, stateMask, collection)) || !collection
            || host::failed(collection->count(count)))
            return {};
        for (std::uint32_t index = 0; index < count; ++index) {
            std::unique_ptr<host::AudioEndpoint> endpoint;
            std::u16string id;
            if (host::failed(collection->item(index, endpoint)) || !endpoint || host::failed(endpoint->id(id)))
                return {};
            identities.push_back(refineVoicemeeterIdentity(
                identifyVirtualCable(enumerator, endpoint.get(), id, flow == host::EndpointFlow::Capture)));
        }
    }
    return identities;
}

} // namespace zolv::platform
