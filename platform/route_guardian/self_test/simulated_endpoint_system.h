#pragma once

#include "platform/route_guardian/decisions/route_endpoint_backend.h"

namespace zolv::platform::route_guardian {

// The routing-safety self-test's endpoint system: the defaults of the console and multimedia roles,
// the ingress mute, a count of changes and switches that inject failures and outside changes.
// The physical probes find nothing physical.
class SimulatedEndpointSystem : public RouteEndpointBackend
{
public:
    struct Switches {
        bool ingressUnavailable = false; // "ingress" is unavailable; every mute read or change fails
        bool mutingFails = false;
        bool unmutingFails = false;
        bool linkedRoles = false;        // setting role 0 sets role 1 as well
        bool lateFailure = false;        // role 0 to "ingress" takes effect but reports failure
        bool userChangeOnRestore = false; // once: role 0 set to "monitor" moves role 1 to "user"
        int failingRole = -1;            // this role's move to "ingress" fails without effect
    };

    std::array<QByteArray, 2> defaults{QByteArrayLiteral("monitor"), QByteArrayLiteral("live")};
    bool muted = false;
    int changes = 0;
    Switches switches;

    QByteArray endpointId() const override;
    bool isAvailableRender(const QByteArray &id) override;
    bool isVerifiedPhysicalRender(const QByteArray &id) override;
    bool readDefault(int role, QByteArray &id) override;
    bool setDefault(int role, const QByteArray &id) override;
    bool readMute(bool &isMuted) override;
    bool setMute(bool mute) override;
    bool repairMute(bool &changed) override;
    bool muteOwnershipLost() const override;
    QByteArray hardwareIdentity(const QByteArray &id) override;
    int ingressVirtualMixerTopology() override;
    QList<VirtualCableEntry> listVirtualCableEndpoints() override;
    bool activeRenderEndpoints(QList<QByteArray> &ids) override;
    IngressPresence probeIngress() override;
};

} // namespace zolv::platform::route_guardian
