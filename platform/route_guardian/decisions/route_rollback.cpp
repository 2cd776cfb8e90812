#include "platform/route_guardian/decisions/route_rollback.h"

#include <algorithm>

namespace zolv::platform::route_guardian {

namespace {

using Defaults = std::array<QByteArray, kRoleSlots>;

bool readManagedDefaults(RouteEndpointBackend &backend, int roleCount, Defaults &current)
{
    current = {};
    for (int role = 0; role < roleCount; ++role) {
        if (!backend.readDefault(role, current[std::size_t(role)]))
            return false;
    }
    return true;
}

// When the ingress is the virtual mixer's endpoint 10, an owned console or multimedia role whose
// previous default is no physical endpoint returns to the first physical render endpoint instead.
bool choosePhysicalPlaybackFallback(RouteOwnershipFacts &facts, QString &error, RouteEndpointBackend &backend,
                                    RouteJournalSink &sink)
{
    if (!facts.manageDefaults || backend.ingressVirtualMixerTopology() != kVirtualMixerFallbackTopology)
        return true;
    for (std::size_t role = 0; role < 2; ++role) {
        if (!facts.owned[role] || facts.before[role].isEmpty() || backend.isVerifiedPhysicalRender(facts.before[role]))
            continue;
        QByteArray fallback;
        for (const VirtualCableEntry &entry : backend.listVirtualCableEndpoints()) {
            if (!entry.capture && isHardwareInstanceId(entry.deviceInstanceId) && backend.isAvailableRender(entry.endpointId)) {
                fallback = entry.endpointId;
                break;
            }
        }
        if (fallback.isEmpty()) {
            error = QStringLiteral("No available physical playback fallback; recovery journal retained");
            return false;
        }
        if (facts.restoreActive && facts.targets[role] == facts.before[role])
            facts.targets[role] = fallback;
        facts.before[role] = fallback;
        if (!sink.persist(facts)) {
            error = QStringLiteral("Cannot persist physical playback fallback");
            return false;
        }
    }
    return true;
}

// The monitor when it is physical, else the first other physical active render endpoint, else the
// spare itself; empty when there is none.
QByteArray spareRecoveryTarget(const RouteOwnershipFacts &facts, RouteEndpointBackend &backend)
{
    if (backend.hasHardwareIdentity(facts.monitor))
        return facts.monitor;
    QList<QByteArray> renders;
    if (!backend.activeRenderEndpoints(renders))
        return {};
    const QByteArray session = backend.endpointId();
    for (const QByteArray &id : std::as_const(renders)) {
        if (id != session && backend.hasHardwareIdentity(id))
            return id;
    }
    return backend.isAvailableRender(session) ? session : QByteArray();
}

// In physical-spare mode a role that sits on the spare while its destination can no longer be used
// gets a new destination.
bool choosePhysicalSpareTargets(RouteOwnershipFacts &facts, QString &error, RouteEndpointBackend &backend,
                                RouteJournalSink &sink)
{
    if (!facts.physicalSpare)
        return true;
    for (int role = 0; role < 3; ++role) {
        const std::size_t slot = std::size_t(role);
        if (!facts.owned[slot])
            continue;
        const QByteArray &destination = facts.restoreActive ? facts.targets[slot] : facts.before[slot];
        const bool usable = role == 2 ? backend.isAvailableRender(destination) : backend.hasHardwareIdentity(destination);
        if (usable)
            continue;
        QByteArray current;
        if (!backend.readDefault(role, current) || current != facts.ingress)
            continue;
        const QByteArray target = spareRecoveryTarget(facts, backend);
        if (target.isEmpty())
            continue;
        if (facts.restoreActive)
            facts.targets[slot] = target;
        if (target == facts.ingress)
            facts.owned[slot] = false;
        else
            facts.before[slot] = target;
        if (!sink.persist(facts)) {
            error = QStringLiteral("Cannot persist the physical spare recovery target");
            return false;
        }
    }
    return true;
}

void clearRestoreGroup(RouteOwnershipFacts &facts)
{
    facts.owned = {};
    facts.restoreActive = false;
    facts.targets = {};
    facts.expected = {};
    facts.pendingDefault.clear();
    facts.ingressSetUnconfirmed = {};
}

// Moves each owned role back to its target in passes. A default that changes without this rollback
// having set it is somebody else's choice: it becomes the role's target and is never moved back.
bool restoreDefaults(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, RouteJournalSink &sink)
{
    const int roleCount = facts.managedRoleCount();
    // A move to the ingress the acquisition asked for but never saw may still be made by the server:
    // such a role is asked for its target once, even where it reads as that target already, and the
    // ingress showing up on it later is this lease's own doing, not somebody else's choice.
    std::array<bool, kRoleSlots> reassert = facts.ingressSetUnconfirmed;
    facts.ingressSetUnconfirmed = {};
    Defaults current;
    if (!readManagedDefaults(backend, roleCount, current))
        return false;
    if (!facts.restoreActive) {
        facts.restoreActive = true;
        facts.expected = current;
        facts.targets = current;
        facts.pendingDefault.clear();
        for (std::size_t role = 0; role < std::size_t(roleCount); ++role) {
            reassert[role] = reassert[role] && facts.owned[role] && current[role] == facts.before[role];
            if (facts.owned[role] && (current[role] == facts.ingress || reassert[role]))
                facts.targets[role] = facts.before[role];
            else
                facts.owned[role] = false;
        }
        if (!sink.persist(facts))
            return false;
    } else {
        reassert = {};
    }
    const auto anyReassert = [&reassert] { return std::find(reassert.begin(), reassert.end(), true) != reassert.end(); };
    for (int pass = 0; pass < kRollbackRestorePasses; ++pass) {
        if (!readManagedDefaults(backend, roleCount, current))
            return false;
        for (std::size_t role = 0; role < std::size_t(roleCount); ++role) {
            if (current[role] == facts.expected[role])
                continue;
            const bool ownSet = (!facts.pendingDefault.isEmpty() && current[role] == facts.pendingDefault)
                || (reassert[role] && current[role] == facts.ingress);
            if (!ownSet) {
                facts.targets[role] = current[role];
                facts.owned[role] = false;
                reassert[role] = false;
            }
            facts.expected[role] = current[role];
        }
        for (std::size_t role = 0; role < std::size_t(roleCount); ++role) {
            if (current[role] == facts.targets[role] && !reassert[role])
                facts.owned[role] = false;
        }
        facts.pendingDefault.clear();
        if (!sink.persist(facts))
            return false;
        if (current == facts.targets && !anyReassert()) {
            clearRestoreGroup(facts);
            return sink.persist(facts);
        }
        int next = -1;
        for (int role = 0; role < roleCount && next < 0; ++role) {
            const std::size_t slot = std::size_t(role);
            if ((current[slot] != facts.targets[slot] || reassert[slot]) && backend.isAvailableRender(facts.targets[slot]))
                next = role;
        }
        if (next < 0)
            return false;
        facts.pendingDefault = facts.targets[std::size_t(next)];
        if (!sink.persist(facts))
            return false;
        Defaults now;
        if (!readManagedDefaults(backend, roleCount, now))
            return false;
        if (now != facts.expected) {
            // Somebody moved a role meanwhile: the next pass adopts it before anything is set.
            facts.pendingDefault.clear();
            continue;
        }
        // A set whose readback has not come yet may still be made: the next pass looks again.
        if (backend.setDefault(next, facts.pendingDefault))
            reassert[std::size_t(next)] = false;
    }
    return false;
}

bool restoreMute(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, RouteJournalSink &sink)
{
    if (!facts.muteOwned)
        return true;
    bool muted = false;
    if (!backend.readMute(muted))
        return false;
    if (muted != facts.originalMute && !backend.setMute(facts.originalMute))
        return false;
    facts.muteOwned = false;
    return sink.persist(facts);
}

} // namespace

bool rollbackRoute(RouteOwnershipFacts &facts, QString &error, RouteEndpointBackend &backend, RouteJournalSink &sink)
{
    // Someone else changed the mute during the lease: theirs is the state to keep.
    if (backend.muteOwnershipLost())
        facts.muteOwned = false;
    if (!choosePhysicalPlaybackFallback(facts, error, backend, sink))
        return false;
    if (!choosePhysicalSpareTargets(facts, error, backend, sink))
        return false;

    facts.disconnectedMute = false;
    const bool defaultsRestored = (!facts.ownsAnyRole() && !facts.restoreActive) || restoreDefaults(facts, backend, sink);
    bool restored = defaultsRestored;
    // A spare whose defaults are not back stays muted, so that nothing plays out of it.
    if (!facts.physicalSpare || defaultsRestored)
        restored = restoreMute(facts, backend, sink) && restored;

    if (!restored && facts.physicalSpare && facts.muteOwned && !facts.restoreActive && !facts.ownsAnyRole()
        && isDisconnected(backend.probeIngress())) {
        facts.disconnectedMute = true;
        if (sink.persist(facts)) {
            error = QString();
            return true;
        }
    }
    if (!restored) {
        sink.persist(facts);
        error = QStringLiteral("Route rollback is incomplete; retained ownership journal for recovery");
        return false;
    }
    if (!sink.discard()) {
        error = QStringLiteral("Cannot remove completed route rollback journal");
        return false;
    }
    return true;
}

bool rollbackRoute(const QString &directory, const QJsonObject &journal, RouteOwnershipFacts &facts, QString &error,
                   RouteEndpointBackend *session, const RouteIngressOpener &openIngress)
{
    std::unique_ptr<RouteEndpointBackend> opened;
    if (!session) {
        if (openIngress)
            opened = openIngress(facts.ingress);
        if (!opened) {
            error = QStringLiteral("Cannot open original route ingress for rollback");
            return false;
        }
        session = opened.get();
    }
    RouteJournalFileSink sink(directory, journal);
    return rollbackRoute(facts, error, *session, sink);
}

} // namespace zolv::platform::route_guardian
