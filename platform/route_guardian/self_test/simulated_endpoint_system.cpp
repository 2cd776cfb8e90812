/*
 * Answers the endpoint calls from two default ids and one mute flag held in memory. A write that
 * takes effect also raises the change counter, so a caller can tell whether anything was altered.
 * The switches decide which calls fail or bring a side effect, and the remaining probes return
 * fixed answers.
 */
#include "platform/route_guardian/self_test/simulated_endpoint_system.h"

namespace zolv::platform::route_guardian {

namespace {

const QByteArray kSimulatedIngress = QByteArrayLiteral("ingress");

} // namespace

QByteArray SimulatedEndpointSystem::endpointId() const
{
    return kSimulatedIngress;
}

bool SimulatedEndpointSystem::isAvailableRender(const QByteArray &id)
{
    // Ids need no registration: "monitor", "live" or "user" is available simply by not being
    // empty.
    return !id.isEmpty() && !(switches.ingressUnavailable && id == kSimulatedIngress);
}

bool SimulatedEndpointSystem::isVerifiedPhysicalRender(const QByteArray &)
{
    return false;
}

bool SimulatedEndpointSystem::readDefault(int role, QByteArray &id)
{
    if (role < 0 || role > 1)
        return false;
    id = defaults[std::size_t(role)];
    return true;
}

bool SimulatedEndpointSystem::setDefault(int role, const QByteArray &id)
{
    if (role < 0 || role > 1 || id.isEmpty() || !isAvailableRender(id))
        return false;
    // Refused before the counter moves, so this failure leaves no trace. The initial -1 matches no
    // role.
    if (id == kSimulatedIngress && role == switches.failingRole)
        return false;
    ++changes;
    defaults[std::size_t(role)] = id;
    if (switches.linkedRoles && role == 0)
        defaults[1] = id;
    // Runs after the linked copy, so "user" wins in role 1. This outside change is not added to
    // the counter.
    if (switches.userChangeOnRestore && role == 0 && id == QByteArrayLiteral("monitor")) {
        switches.userChangeOnRestore = false;
        defaults[1] = QByteArrayLiteral("user");
    }
    // The default has already moved and been counted, so the caller gets a failure whose effect is
    // in place.
    return !(switches.lateFailure && role == 0 && id == kSimulatedIngress);
}

bool SimulatedEndpointSystem::readMute(bool &isMuted)
{
    if (switches.ingressUnavailable)
        return false;
    isMuted = muted;
    return true;
}

bool SimulatedEndpointSystem::setMute(bool mute)
{
    if (switches.ingressUnavailable || (mute && switches.mutingFails) || (!mute && switches.unmutingFails))
        return false;
    ++changes;
    muted = mute;
    return true;
}

bool SimulatedEndpointSystem::repairMute(bool &)
{
    return false;
}

bool SimulatedEndpointSystem::muteOwnershipLost() const
{
    return false;
}

QByteArray SimulatedEndpointSystem::hardwareIdentity(const QByteArray &)
{
    return {};
}

int SimulatedEndpointSystem::ingressVirtualMixerTopology()
{
    return -1;
}

QList<VirtualCableEntry> SimulatedEndpointSystem::listVirtualCableEndpoints()
{
    return {};
}

bool SimulatedEndpointSystem::activeRenderEndpoints(QList<QByteArray> &ids)
{
    ids.clear();
    return false;
}

IngressPresence SimulatedEndpointSystem::probeIngress()
{
    return {true, 0, 1};
}

} // namespace zolv::platform::route_guardian
