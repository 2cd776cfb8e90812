/*
 * Simulates an endpoint system in memory with a journal sink beside it, both writing to one log so
 * that a test can compare the order of sets and records. The setters test the injected failure
 * switches first, then log the call, then change state, so a call those switches refuse leaves no
 * entry. The sink keeps a reference to the endpoints and shares their log and crashed flag, so the
 * endpoints must outlive it. Hooks run inside default reads and after changes, which lets a test
 * alter the system in the middle of a decision.
 */
#include "recorded_endpoints.h"

namespace zolv::testing {

RecordedEndpoints::RecordedEndpoints(QByteArray ingress) : session(std::move(ingress)) {}

QByteArray RecordedEndpoints::endpointId() const
{
    return session;
}

bool RecordedEndpoints::isAvailableRender(const QByteArray &id)
{
    return !crashed && !id.isEmpty() && endpoints.value(id, SimulatedEndpoint{}).available;
}

bool RecordedEndpoints::isVerifiedPhysicalRender(const QByteArray &id)
{
    // An id that is not in the map is available but has no hardware, so it fails here.
    return isAvailableRender(id) && !hardwareIdentity(id).isEmpty();
}

bool RecordedEndpoints::readDefault(int role, QByteArray &id)
{
    if (crashed || role < 0 || role > 2)
        return false;
    // The hook runs before the value is fetched, so a change it makes to this role is what the
    // caller reads.
    if (beforeRead)
        beforeRead(*this, role);
    // A role without a default still overwrites id with an empty value, and the result is then
    // false.
    id = defaults[std::size_t(role)];
    return !id.isEmpty();
}

bool RecordedEndpoints::setDefault(int role, const QByteArray &id)
{
    if (crashed || role < 0 || role > 2 || !isAvailableRender(id) || role == failingSetRole)
        return false;
    // Logged before the appliesLater test, so a set that is only stored as a wish shows in the log
    // although it returns false.
    log.push_back({QStringLiteral("setDefault"), role, id, false, {}});
    wishes[std::size_t(role)] = id;
    if (appliesLater && defaults[std::size_t(role)] != id)
        return false;
    defaults[std::size_t(role)] = id;
    if (role == 0) {
        // Followers move without an entry of their own; the log holds just the sets that were
        // asked for.
        for (const int other : followRoleZero)
            defaults[std::size_t(other)] = id;
    }
    if (afterChange)
        afterChange(*this);
    return true;
}

void RecordedEndpoints::applyWishes()
{
    for (std::size_t role = 0; role < wishes.size(); ++role)
        if (!wishes[role].isEmpty())
            defaults[role] = wishes[role];
}

bool RecordedEndpoints::readMute(bool &isMuted)
{
    if (crashed || muteReadFails)
        return false;
    isMuted = muted;
    return true;
}

bool RecordedEndpoints::setMute(bool mute)
{
    // Lost ownership refuses muting but still lets an unmute through.
    if (crashed || muteReadFails || (mute && ownershipLost))
        return false;
    log.push_back({QStringLiteral("setMute"), -1, {}, mute, {}});
    muted = mute;
    if (afterChange)
        afterChange(*this);
    return true;
}

bool RecordedEndpoints::repairMute(bool &changed)
{
    if (crashed || muteReadFails)
        return false;
    log.push_back({QStringLiteral("repairMute"), -1, {}, true, {}});
    // Must be taken before muted is overwritten, or it would be false each time.
    changed = !muted;
    muted = true;
    return true;
}

bool RecordedEndpoints::muteOwnershipLost() const
{
    return ownershipLost;
}

QByteArray RecordedEndpoints::hardwareIdentity(const QByteArray &id)
{
    if (crashed || !isAvailableRender(id))
        return {};
    return endpoints.value(id).hardware;
}

int RecordedEndpoints::ingressVirtualMixerTopology()
{
    return crashed ? -1 : topology;
}

QList<VirtualCableEntry> RecordedEndpoints::listVirtualCableEndpoints()
{
    QList<VirtualCableEntry> entries;
    if (crashed)
        return entries;
    for (auto it = endpoints.constBegin(); it != endpoints.constEnd(); ++it) {
        if (it.value().available)
            entries.append({it.key(), it.value().deviceInstanceId, false});
    }
    return entries;
}

bool RecordedEndpoints::activeRenderEndpoints(QList<QByteArray> &ids)
{
    // Cleared ahead of the failure test, so a failed listing leaves no stale ids.
    ids.clear();
    if (crashed || enumerationFails)
        return false;
    for (auto it = endpoints.constBegin(); it != endpoints.constEnd(); ++it) {
        if (it.value().available)
            ids.append(it.key());
    }
    return true;
}

IngressPresence RecordedEndpoints::probeIngress()
{
    return presence;
}

QStringList RecordedEndpoints::calls() const
{
    QStringList kinds;
    for (const RecordedCall &call : log) {
        if (call.kind == QLatin1String("setDefault"))
            kinds.append(QStringLiteral("setDefault %1 %2").arg(call.role).arg(QString::fromUtf8(call.id)));
        else if (call.kind == QLatin1String("setMute"))
            kinds.append(QStringLiteral("setMute %1").arg(call.flag ? "true" : "false"));
        else
            kinds.append(call.kind);
    }
    return kinds;
}

bool RecordedSink::persist(const RouteOwnershipFacts &facts)
{
    if (m_endpoints.crashed)
        return false;
    // Counted before the failure test: with failAt 2 the first record passes and the second is
    // refused, leaving last and the log as they were.
    ++persists;
    if (failAt > 0 && persists >= failAt)
        return false;
    last = facts;
    m_endpoints.log.push_back({QStringLiteral("persist"), -1, {}, false, facts});
    return true;
}

bool RecordedSink::discard()
{
    if (m_endpoints.crashed || discardFails)
        return false;
    discarded = true;
    m_endpoints.log.push_back({QStringLiteral("discard"), -1, {}, false, {}});
    return true;
}

} // namespace zolv::testing
