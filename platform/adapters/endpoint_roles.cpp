/*
 * Describes the active audio endpoints and answers questions about their role, jack and pairing.
 * endpointRoles() works in two passes: describeEndpoint() fills an entry from one endpoint alone
 * and collects cable identities and USB devices on the way, then the second pass settles what
 * depends on the whole set, namely cable partners, cable membership and the shared USB device. The
 * enumerator comes from the installed host system; an installed regression fixture or a missing
 * enumerator gives an empty result. Nothing is kept between calls, so each one reads the endpoints
 * afresh.
 */
#include "platform/adapters/endpoint_roles.h"

#include "platform/adapters/ascii_text.h"
#include "platform/adapters/endpoint_hardware_identity.h"
#include "platform/adapters/regression_fixture.h"
#include "platform/adapters/virtual_cable_identity.h"
#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/host_system.h"

#include <set>

namespace zolv::platform {

namespace {

constexpr std::uint32_t kMaximumFormFactor = 10;
constexpr std::uint32_t kLineLevelFormFactor = 2;
constexpr int kMixerOut6Index = 10;

enum : int { RoleUnknown = 0, RoleMicrophone = 1, RoleHeadphones = 2, RoleSpeakers = 3, RoleLineLevel = 4 };
enum : int { BusOnboard = 1, BusUsb = 2, BusUsbCamera = 3 };

// A form factor counts only in a direction that fits it: 3 is headphones on a render endpoint but
// unknown on a capture one, while 5 is a microphone when capturing and headphones when rendering.
// Only 2 gives the same known role both ways.
int roleFromFormFactor(std::uint32_t formFactor, bool capture)
{
    switch (formFactor) {
    case 1: return capture ? RoleUnknown : RoleSpeakers;
    case 2: return RoleLineLevel;
    case 3: return capture ? RoleUnknown : RoleHeadphones;
    case 4: return capture ? RoleMicrophone : RoleUnknown;
    case 5: return capture ? RoleMicrophone : RoleHeadphones;
    default: return RoleUnknown;
    }
}

// Uses the numbering of cableTopologySide(), so comparing the two tells whether a cable endpoint
// sits on the side its direction calls for.
int flowSide(bool capture)
{
    return capture ? 1 : 0;
}

// The identities carrying an endpoint id (exact comparison).
std::vector<const VirtualCableIdentity *> identitiesOf(const std::vector<VirtualCableIdentity> &identities,
                                                       std::u16string_view id)
{
    std::vector<const VirtualCableIdentity *> found;
    for (const VirtualCableIdentity &identity : identities) {
        if (identity.endpointId == id)
            found.push_back(&identity);
    }
    return found;
}

// Filled while the endpoints of both flows are described and read once both are done. `camera`
// gets entries from capture endpoints only, so a device that merely plays has none.
struct UsbSeen {
    std::set<std::u16string> capture;
    std::set<std::u16string> render;
    std::map<std::u16string, std::u16string> byEndpoint;
    std::map<std::u16string, bool> camera;
};

// Appends one entry to `roles` and one identity to `identities` for every call, even when a
// property cannot be read: failures leave the entry's defaults in place instead of dropping the
// endpoint.
void describeEndpoint(host::EndpointEnumerator &enumerator, host::AudioEndpoint &endpoint, const std::u16string &id,
                      bool capture, UsbSeen &usb, EndpointRoles &roles, std::vector<VirtualCableIdentity> &identities)
{
    EndpointRole entry;
    entry.id = id;
    entry.capture = capture;
    host::PropertyValue formFactor;
    const bool formFactorRead = host::succeeded(endpoint.property(host::EndpointProperty::FormFactor, formFactor));
    const bool formFactorNumber = formFactorRead && formFactor.type == host::PropertyValue::Type::UInt32;

    const VirtualCableIdentity identity = identifyVirtualCable(&enumerator, &endpoint, id, capture);
    const int cableSide = cableTopologySide(identity);
    // Either side of a cable skips the jack probe, so both jack fields stay false and the endpoint
    // cannot count as unplugged further down.
    if (cableSide != 0 && cableSide != 1) {
        const std::uint32_t jack = probeEndpointJack(&endpoint);
        entry.jackKnown = jack & kJackKnownBit;
        entry.jackConnected = jack & kJackConnectedBit;
    }
    entry.role = formFactorNumber && formFactor.number <= kMaximumFormFactor
        ? roleFromFormFactor(formFactor.number, capture) : RoleUnknown;
    entry.cableMultichannel = formFactorNumber && formFactor.number == kLineLevelFormFactor && cableSide == 0;
    entry.softwareEnumerated = startsWithIgnoringAsciiCase(identity.deviceInstanceId, u"ROOT\\")
        || startsWithIgnoringAsciiCase(identity.deviceInstanceId, u"SWD\\");

    // A mixer endpoint loses the role and jack facts gathered above, whatever its form factor
    // says. This has to follow those assignments and precede the hardware lookup, which leaves
    // mixer endpoints out.
    const VirtualCableIdentity mixer = refineVoicemeeterIdentity(identity);
    const int mixerIndex = mapVoicemeeterTopology(mixer);
    if (mixerIndex >= 0) {
        entry.voicemeeterEndpoint = true;
        entry.voicemeeterInstanceId = mixer.deviceInstanceId;
        entry.voicemeeterOut6 = mixerIndex == kMixerOut6Index;
        entry.role = RoleUnknown;
        entry.jackKnown = false;
        entry.jackConnected = false;
    }

    // A failed read, an empty value and the number 10 all count as undetermined. A factor such as
    // 6 is none of these and has no role either, so that endpoint gets no hardware lookup.
    const bool undetermined = !formFactorRead || formFactor.type == host::PropertyValue::Type::Empty
        || (formFactorNumber && formFactor.number == kUndeterminedFormFactor);
    const bool jackUnplugged = entry.jackKnown && !entry.jackConnected;
    if (!entry.voicemeeterEndpoint && (entry.role != RoleUnknown || undetermined) && !entry.softwareEnumerated
        && !jackUnplugged) {
        const std::u16string hardware = endpointHardwareIdentity(
            &enumerator, &endpoint, id, capture ? host::EndpointFlow::Capture : host::EndpointFlow::Render, undetermined);
        if (hardware.starts_with(u"USB\\VID_")) {
            (capture ? usb.capture : usb.render).insert(hardware);
            usb.byEndpoint[id] = hardware;
            if (capture) {
                // The camera question is asked once per device: a second input on the same
                // hardware reuses the stored answer.
                auto known = usb.camera.find(hardware);
                if (known == usb.camera.end())
                    known = usb.camera.emplace(hardware, usbDeviceHasCamera(hardware)).first;
                entry.physicalInputBus = known->second ? BusUsbCamera : BusUsb;
            }
        } else if (capture && (hardware.starts_with(u"PCI\\") || hardware.starts_with(u"ACPI\\"))) {
            entry.physicalInputBus = BusOnboard;
        }
    }
    roles.push_back(std::move(entry));
    identities.push_back(identity);
}

// The one USB device with both an input and an output and no camera; empty when none or several.
std::u16string sharedUsbDevice(const UsbSeen &usb)
{
    std::u16string shared;
    int qualifying = 0;
    // All devices are counted instead of stopping at the first match: with two USB headsets
    // attached `qualifying` reaches 2 and neither is reported.
    for (const std::u16string &identity : usb.render) {
        const auto camera = usb.camera.find(identity);
        if (usb.capture.count(identity) && camera != usb.camera.end() && !camera->second) {
            shared = identity;
            ++qualifying;
        }
    }
    return qualifying == 1 ? shared : std::u16string();
}

// Opens the installed enumerator after the fixture check; null when there is none.
host::EndpointEnumerator *productEnumerator()
{
    return host::installedHostSystem().endpoints;
}

} // namespace

int EndpointRoles::roleOf(std::u16string_view id, bool capture) const
{
    if (id.empty() || hasEmbeddedNul(id))
        return RoleUnknown;
    const EndpointRole *match = nullptr;
    for (const EndpointRole &entry : *this) {
        if (entry.capture != capture || entry.id != id)
            continue;
        // A second entry with the same id and flow makes the answer ambiguous, so the result is
        // unknown even if both carry the same role.
        if (match)
            return RoleUnknown;
        match = &entry;
    }
    return match ? match->role : RoleUnknown;
}

QString endpointRoleName(int role)
{
    switch (role) {
    case RoleMicrophone: return QStringLiteral("microphone");
    case RoleHeadphones: return QStringLiteral("headphones");
    case RoleSpeakers: return QStringLiteral("speakers");
    case RoleLineLevel: return QStringLiteral("line-level");
    default: return QStringLiteral("unknown");
    }
}

// Anything but exactly one presence-detecting jack gives 0, which means unknown and not unplugged.
// A known empty jack gives 0x1, an occupied one 0x101.
std::uint32_t probeEndpointJack(host::AudioEndpoint *endpoint)
{
    host::JackDescription jack;
    if (!endpoint || host::failed(endpoint->jack(jack)) || jack.count != 1 || jack.count2 != 1
        || jack.portConnection != host::kPortConnectionJack || !(jack.capabilities & host::kJackPresenceDetect))
        return 0;
    return kJackKnownBit | (jack.connected ? kJackConnectedBit : 0);
}

// Endpoints belong together when they share a device instance id and each lies on a cable side.
// The entry's own id must occur once, with the right flow and side, before a partner is looked
// for; an empty result means no unambiguous partner.
std::u16string findCablePartner(const std::vector<VirtualCableIdentity> &identities, const EndpointRole &entry,
                                bool capture)
{
    const auto own = identitiesOf(identities, entry.id);
    if (own.size() != 1 || own.front()->capture != capture || cableTopologySide(*own.front()) != flowSide(capture))
        return {};
    int sameSide = 0;
    int oppositeSide = 0;
    const VirtualCableIdentity *partner = nullptr;
    for (const VirtualCableIdentity &identity : identities) {
        const int side = cableTopologySide(identity);
        if (identity.deviceInstanceId != own.front()->deviceInstanceId || (side != 0 && side != 1))
            continue;
        if (identity.capture == own.front()->capture) {
            ++sameSide;
        } else {
            ++oppositeSide;
            partner = &identity;
        }
    }
    // A device may have two render endpoints and one capture endpoint. Each render endpoint then
    // finds the capture one (two on its own side, one opposite), but the capture endpoint sees two
    // opposite and gets no partner. `pairs` also guarantees that `partner` is set before it is
    // dereferenced.
    const bool pairs = oppositeSide == 1 && (sameSide == 1 || (!capture && sameSide == 2));
    if (!pairs || partner->endpointId == entry.id || identitiesOf(identities, partner->endpointId).size() != 1)
        return {};
    return partner->endpointId;
}

EndpointRoles endpointRoles()
{
    EndpointRoles roles;
    if (regressionFixtureInstalled())
        return roles;
    host::EndpointEnumerator *enumerator = productEnumerator();
    if (!enumerator)
        return roles;
    std::vector<VirtualCableIdentity> identities;
    UsbSeen usb;
    for (const bool capture : {true, false}) {
        std::unique_ptr<host::EndpointCollection> collection;
        std::uint32_t count = 0;
        // A flow that cannot be listed is skipped by itself, so the entries of the other flow
        // still come through.
        if (host::failed(enumerator->enumerate(capture ? host::EndpointFlow::Capture : host::EndpointFlow::Render,
                                               host::kDeviceStateActive, collection))
            || !collection || host::failed(collection->count(count)))
            continue;
        for (std::uint32_t index = 0; index < count; ++index) {
            std::unique_ptr<host::AudioEndpoint> endpoint;
            std::u16string id;
            if (host::failed(collection->item(index, endpoint)) || !endpoint || host::failed(endpoint->id(id)) || id.empty())
                continue;
            describeEndpoint(*enumerator, *endpoint, id, capture, usb, roles, identities);
        }
    }

    // From here on both lists must be complete: a partner or a second duplex device may have been
    // the last endpoint described.
    const std::u16string shared = sharedUsbDevice(usb);
    for (EndpointRole &entry : roles) {
        const auto usbIdentity = usb.byEndpoint.find(entry.id);
        entry.usbDuplex = !shared.empty() && usbIdentity != usb.byEndpoint.end() && usbIdentity->second == shared;
        entry.cablePartnerId = findCablePartner(identities, entry, entry.capture);
        const auto own = identitiesOf(identities, entry.id);
        entry.virtualCable = own.size() == 1 && own.front()->capture == entry.capture
            && cableTopologySide(*own.front()) == flowSide(entry.capture);
        // Stricter than `virtualCable`, which needs a unique identity: a single identity of this
        // flow on either cable side is enough to clear the role, even if the id occurs twice.
        for (const VirtualCableIdentity *identity : own) {
            const int side = cableTopologySide(*identity);
            if (identity->capture == entry.capture && (side == 0 || side == 1))
                entry.role = RoleUnknown;
        }
    }
    return roles;
}

// An id missing from the result means its jack state is unknown, the endpoint is not a capture one
// or it could not be opened; false is reserved for a jack known to be empty. The values of the
// given map are ignored.
std::map<std::u16string, bool> readCaptureJacks(const std::map<std::u16string, bool> &endpointIds)
{
    std::map<std::u16string, bool> jacks;
    if (endpointIds.empty() || regressionFixtureInstalled())
        return jacks;
    host::EndpointEnumerator *enumerator = productEnumerator();
    if (!enumerator)
        return jacks;
    for (const auto &[id, unused] : endpointIds) {
        Q_UNUSED(unused);
        std::unique_ptr<host::AudioEndpoint> endpoint;
        host::EndpointFlow flow{};
        if (id.empty() || hasEmbeddedNul(id) || host::failed(enumerator->device(id, endpoint)) || !endpoint
            || host::failed(endpoint->flow(flow)) || flow != host::EndpointFlow::Capture)
            continue;
        const std::uint32_t jack = probeEndpointJack(endpoint.get());
        if (jack & kJackKnownBit)
            jacks[id] = (jack & kJackConnectedBit) != 0;
    }
    return jacks;
}

} // namespace zolv::platform
