#include "platform/route_guardian/decisions/route_transaction.h"

namespace zolv::platform::route_guardian {

namespace {

bool isAcceptedMode(const RouteOwnershipFacts &facts)
{
    if (facts.manageDefaults && facts.muteOutput)
        return false;
    return !facts.physicalSpare || (facts.manageDefaults && !facts.muteOutput);
}

void setStage(RouteApplyStage &stage, const char *name, int role = -1)
{
    stage = {QLatin1String(name), role};
}

bool readMuted(RouteEndpointBackend &backend)
{
    bool muted = false;
    return backend.readMute(muted) && muted;
}

} // namespace

bool applyRouteTransaction(RouteOwnershipFacts &facts, RouteEndpointBackend &backend, RouteJournalSink &sink,
                           RouteApplyStage &stage, const std::function<bool()> &calibration)
{
    if (!isAcceptedMode(facts))
        return false;
    const int roleCount = facts.managedRoleCount();
    const QByteArray &ingress = facts.ingress;

    setStage(stage, "ingress.available");
    if (ingress.isEmpty() || !backend.isAvailableRender(ingress))
        return false;
    setStage(stage, "journal.snapshot");
    if (!sink.persist(facts))
        return false;

    if (facts.muteOutput || facts.physicalSpare) {
        bool muted = false;
        if (!backend.readMute(muted) || muted != facts.originalMute)
            return false;
        if (!muted) {
            facts.muteOwned = true;
            if (!sink.persist(facts) || !backend.setMute(true))
                return false;
        }
        if (facts.muteOutput)
            return true;
        setStage(stage, "spare.verify-muted-capture");
        if (!readMuted(backend) || !calibration || !calibration() || !readMuted(backend))
            return false;
    }

    bool changeNeeded = false;
    if (facts.manageDefaults) {
        for (int role = 0; role < roleCount; ++role) {
            setStage(stage, "default.read-before", role);
            QByteArray current;
            if (!backend.readDefault(role, current))
                return false;
            setStage(stage, "default.compare-before", role);
            const QByteArray &before = facts.before[std::size_t(role)];
            const QByteArray expected = before.isEmpty() ? ingress : before;
            if (current != expected || (facts.physicalSpare && before.isEmpty()))
                return false;
            changeNeeded = changeNeeded || (role < 2 && expected != ingress);
        }
    }
    if (changeNeeded) {
        for (int role = 0; role < roleCount; ++role) {
            const QByteArray &before = facts.before[std::size_t(role)];
            facts.owned[std::size_t(role)] = !before.isEmpty() && before != ingress;
        }
    }

    // A defaults lease on a muted ingress unmutes it, so that the moved playback is captured.
    if (facts.manageDefaults && !facts.physicalSpare && facts.originalMute) {
        setStage(stage, "mute.read-before");
        bool muted = false;
        if (!backend.readMute(muted))
            return false;
        if (muted) {
            facts.muteOwned = true;
            setStage(stage, "journal.mute-intent");
            if (!sink.persist(facts))
                return false;
            setStage(stage, "mute.set-unmuted");
            if (!backend.setMute(false))
                return false;
        }
    }

    if (changeNeeded) {
        setStage(stage, "journal.all-default-intents");
        if (!sink.persist(facts))
            return false;
    }

    bool changed = false;
    for (int role = 0; role < roleCount; ++role) {
        if (!facts.owned[std::size_t(role)])
            continue;
        setStage(stage, "default.transaction-read", role);
        QByteArray current;
        if (!backend.readDefault(role, current))
            return false;
        const QByteArray &before = facts.before[std::size_t(role)];
        if (facts.physicalSpare && role == 2) {
            // The communications role stays; the system may have moved it along with an earlier role.
            if (current == before)
                continue;
            if (!changed || current != ingress || !backend.setDefault(role, before))
                return false;
            continue;
        }
        if (changed && current == ingress)
            continue;
        setStage(stage, "default.transaction-compare", role);
        if (current != before)
            return false;
        setStage(stage, "default.set", role);
        facts.ingressSetUnconfirmed[std::size_t(role)] = true;
        if (!backend.setDefault(role, ingress))
            return false;
        facts.ingressSetUnconfirmed[std::size_t(role)] = false;
        changed = true;
    }

    for (int role = 0; role < roleCount; ++role) {
        if (!facts.owned[std::size_t(role)])
            continue;
        setStage(stage, "default.verify-transaction", role);
        QByteArray current;
        const QByteArray &wanted = role < 2 ? ingress : facts.before[2];
        if (!backend.readDefault(role, current) || current != wanted)
            return false;
    }

    if (facts.physicalSpare) {
        if (!readMuted(backend))
            return false;
        facts.owned[2] = false;
        if (!sink.persist(facts))
            return false;
    }
    setStage(stage, "complete");
    return true;
}

} // namespace zolv::platform::route_guardian
