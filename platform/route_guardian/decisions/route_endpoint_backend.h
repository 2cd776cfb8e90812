#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>

namespace zolv::platform::route_guardian {

// The topology index of the virtual mixer's render endpoint whose playback the rollback gives a
// physical fallback.
inline constexpr int kVirtualMixerFallbackTopology = 10;

// One entry of the virtual-cable listing of the active endpoints, as far as the rollback reads it.
struct VirtualCableEntry {
    QByteArray endpointId;
    QString deviceInstanceId; // of the device node behind the endpoint; may be empty
    bool capture = false;
};

// What the probe of a spare that may be gone found.
struct IngressPresence {
    bool deviceFound = false;
    quint32 hresult = 0;  // of the device look-up when it failed
    quint32 state = 0;    // the endpoint's state bits when it was found
};

// The endpoint system a lease changes, as the route decisions see it: the lease's open session on
// its ingress (reads and sets of defaults and of the ingress mute, availability) and the probes of
// the rollback and the spare upkeep. The guardian's native session implements it; the routing-safety
// self-test and the tests implement it over simulated endpoints. Ids are UTF-8; roles 0 to 2.
//
// Thread use: the thread that opened the session.
class RouteEndpointBackend
{
public:
    virtual ~RouteEndpointBackend() = default;

    // The endpoint the session was opened on.
    virtual QByteArray endpointId() const = 0;
    // The endpoint exists, is active and renders.
    virtual bool isAvailableRender(const QByteArray &id) = 0;
    // An active render endpoint backed by a physical device node.
    virtual bool isVerifiedPhysicalRender(const QByteArray &id) = 0;
    virtual bool readDefault(int role, QByteArray &id) = 0;
    // Makes the endpoint the default of the role and reads it back; the target must be available.
    virtual bool setDefault(int role, const QByteArray &id) = 0;
    virtual bool readMute(bool &muted) = 0;
    // The plain mute set with its readback; refuses to mute once the session's volume observer gave
    // up mute ownership.
    virtual bool setMute(bool mute) = 0;
    // The repair form: mutes a watched physical spare; `changed` tells whether the call changed it.
    virtual bool repairMute(bool &changed) = 0;
    // The session watches the mute and someone else changed it during the lease.
    virtual bool muteOwnershipLost() const = 0;
    // The physical device behind an active render endpoint; empty for virtual or unknown ones.
    virtual QByteArray hardwareIdentity(const QByteArray &id) = 0;
    // `mapVoicemeeterTopology` of the ingress's refined virtual-cable identity; -1 when the ingress
    // is not a mixer endpoint or cannot be looked up.
    virtual int ingressVirtualMixerTopology() = 0;
    // `listVirtualCableEndpoints` of the active endpoints, render first; empty on any failure.
    virtual QList<VirtualCableEntry> listVirtualCableEndpoints() = 0;
    // The active render endpoints in enumeration order; false when the enumeration failed.
    virtual bool activeRenderEndpoints(QList<QByteArray> &ids) = 0;
    // Looks the ingress up again, for the rollback's test whether a spare was unplugged.
    virtual IngressPresence probeIngress() = 0;

    bool hasHardwareIdentity(const QByteArray &id) { return !hardwareIdentity(id).isEmpty(); }
    // The defaults of roles 0, 1 and 2 in this order; stops at the first failed read.
    bool readAllDefaults(std::array<QByteArray, 3> &ids);
};

// A device instance id of a physical device node: neither root-enumerated nor a software device.
bool isHardwareInstanceId(const QString &deviceInstanceId);
// The probed ingress is gone: not found, not connected, or disabled, not present or unplugged.
bool isDisconnected(const IngressPresence &presence);

} // namespace zolv::platform::route_guardian
