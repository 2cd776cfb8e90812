/*
 * Keeps a lease's route on its physical spare, which is facts.ingress. The hold path reads the
 * defaults and the mute, then confirms the route, mutes the spare again or moves defaults back;
 * the other entry point only changes which monitor the facts name. Changed facts go to the sink
 * before an endpoint is touched, so the journal already covers a step that gets interrupted.
 * Defaults are read again between steps, and an unexpected move ends the attempt.
 */
#include "platform/route_guardian/decisions/physical_spare_upkeep.h"

namespace zolv::platform::route_guardian {

namespace {

using RoleDefaults = std::array<QByteArray, 3>;

// The spare was unmuted while both moved defaults sit on it: whoever unmuted it last decides what
// the rollback leaves, and the spare is muted again.
bool remuteSpare(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, RouteJournalSink &sink, const RoleDefaults &current)
{
    if (!facts.owned[0] || !facts.owned[1] || current[0] != facts.ingress || current[1] != facts.ingress)
        return false;
    facts.originalMute = false;
    facts.muteOwned = true;
    if (!sink.persist(facts))
        return false;
    // A default may have moved while the facts were being recorded; the mute is set only if all
    // three still read the same.
    RoleDefaults again;
    if (!backend.readAllDefaults(again) || again != current)
        return false;
    bool changedMute = false;
    if (!backend.repairMute(changedMute))
        return false;
    if (changedMute)
        return true;
    // Nothing changed, so the spare was already muted by someone else, and a rollback must not
    // undo that mute.
    facts.muteOwned = false;
    return sink.persist(facts);
}

// Moves the console and multimedia defaults back to the spare and the communications role to where
// it is now, giving up as soon as anything else moves.
bool repairDefaults(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, const QJsonArray &liveRenders,
                    RouteJournalSink &sink, const RoleDefaults &current, bool &changed)
{
    // Both roles are checked before any fact changes, so a refusal here leaves the facts as they
    // were.
    for (std::size_t role = 0; role < 2; ++role) {
        if (!facts.owned[role])
            return false;
        if (current[role] != facts.ingress && current[role] != facts.monitor
            && !liveRenders.contains(QString::fromUtf8(current[role])))
            return false;
    }
    // A role found on the monitor will return there on rollback; one found on a live render keeps
    // its earlier destination.
    for (std::size_t role = 0; role < 2; ++role) {
        if (current[role] == facts.monitor)
            facts.before[role] = facts.monitor;
    }
    // Role 2 is owned only during the repair: setting another role can drag it along, and the
    // journal must then say where it belongs.
    facts.before[2] = current[2];
    facts.owned[2] = true;
    if (!sink.persist(facts))
        return false;
    const RoleDefaults wanted{facts.ingress, facts.ingress, current[2]};
    RoleDefaults snapshot = current;
    // Starting from monitor, spare, headset: role 0 is set to the spare, role 1 already matches,
    // and role 2 is set back to the headset only if the first set pulled it to the spare.
    for (int role = 0; role < 3; ++role) {
        const std::size_t slot = std::size_t(role);
        RoleDefaults now;
        if (!backend.readAllDefaults(now) || now != snapshot)
            return false;
        if (now[slot] == wanted[slot])
            continue;
        if (!backend.setDefault(role, wanted[slot]) || !backend.readAllDefaults(snapshot) || snapshot[slot] != wanted[slot])
            return false;
        // The system may move another role along, but only onto what this role was set to.
        for (std::size_t other = 0; other < 3; ++other) {
            if (snapshot[other] != now[other] && snapshot[other] != wanted[slot])
                return false;
        }
    }
    // A later set can pull along a role handled earlier, which only this final comparison notices.
    if (snapshot != wanted)
        return false;
    // The repair counts as made only when giving up role 2 is recorded too; otherwise the caller
    // gets false.
    facts.owned[2] = false;
    changed = sink.persist(facts);
    return changed;
}

} // namespace

bool holdPhysicalSpareRoute(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, const QJsonArray &liveRenders,
                            RouteJournalSink &sink, bool repairAllowed, bool &changed)
{
    changed = false;
    RoleDefaults current;
    // Communications sitting on the spare counts as a lost route, so the repair can take the
    // current role 2 as its proper place.
    if (!backend.readAllDefaults(current) || current[2] == facts.ingress)
        return false;
    bool muted = false;
    if (!backend.readMute(muted))
        return false;
    if (!muted)
        return remuteSpare(facts, backend, sink, current);
    if (current[0] == facts.ingress) {
        const bool intact = current[1] == facts.ingress;
        // With role 0 on the spare, role 1 alone decides whether the route is intact; a broken one
        // is lost when no repair is allowed.
        if (intact || !repairAllowed)
            return intact;
    } else if (!repairAllowed) {
        return false;
    }
    return repairDefaults(facts, backend, liveRenders, sink, current, changed);
}

bool movePhysicalMonitor(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, const QByteArray &newMonitor,
                         RouteJournalSink &sink)
{
    if (!facts.physicalSpare || facts.restoreActive || facts.disconnectedMute)
        return false;
    if (newMonitor.isEmpty() || newMonitor == facts.ingress || !facts.owned[0] || !facts.owned[1])
        return false;
    const QByteArray monitorDevice = backend.hardwareIdentity(newMonitor);
    const QByteArray spareDevice = backend.hardwareIdentity(facts.ingress);
    // Devices are compared as well as ids, so another endpoint of the spare's own hardware is
    // refused as monitor.
    if (monitorDevice.isEmpty() || spareDevice.isEmpty() || monitorDevice == spareDevice)
        return false;
    bool muted = false;
    if (!backend.readMute(muted) || !muted)
        return false;
    for (int role = 0; role < 2; ++role) {
        QByteArray current;
        if (!backend.readDefault(role, current) || current != facts.ingress)
            return false;
    }
    const RouteOwnershipFacts kept = facts;
    for (std::size_t role = 0; role < 2; ++role) {
        // Only roles that would return to the old monitor follow; a role with another destination
        // keeps it.
        if (facts.before[role] == kept.monitor)
            facts.before[role] = newMonitor;
    }
    facts.monitor = newMonitor;
    if (sink.persist(facts))
        return true;
    // The sink did not record the change, so memory goes back to the facts from before it.
    facts = kept;
    return false;
}

} // namespace zolv::platform::route_guardian
