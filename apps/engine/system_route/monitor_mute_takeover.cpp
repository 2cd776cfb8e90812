/*
 * Keeps one guardian lease per endpoint that has to be muted, and steps those leases forward on
 * each sync. A sync computes the wanted targets, advances or removes the existing entries,
 * acquires leases for new targets and last retries a waiting monitor selection. Releases and
 * acquisitions may span several syncs, so progress depends on sync being called again.
 */
#include "apps/engine/system_route/monitor_mute_takeover.h"

#include "apps/engine/system_route/monitor_mute_targets.h"

namespace zolv::engine {

MonitorMuteTakeover::MonitorMuteTakeover(Host host)
    : m_host(std::move(host))
{
}

MonitorMuteTakeover::~MonitorMuteTakeover()
{
    clear();
}

void MonitorMuteTakeover::clear()
{
    // Destroying an entry destroys its guardian client, which ends the lease; a pending selection
    // stays pending.
    m_entries.clear();
}

bool MonitorMuteTakeover::reconciles(const MonitorMuteInputs &inputs)
{
    return !inputs.fixtureInstalled && inputs.clientConnected && inputs.inventoryReady;
}

void MonitorMuteTakeover::sync(const MonitorMuteInputs &inputs)
{
    if (!reconciles(inputs))
        return;
    const QStringList targets = monitorMuteTargets(inputs.outputs, inputs.monitorOutputId,
                                                   inputs.monitorBindingEndpointId, inputs.outputMuted,
                                                   inputs.previewMuted, inputs.mutedSpareOutputId);
    // Runs before the acquisitions below, so an endpoint whose release completes here and which is
    // wanted again gets its new lease in the same sync.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (reconcile(it->second, targets.contains(it->first, Qt::CaseSensitive)))
            ++it;
        else
            it = m_entries.erase(it);
    }
    // The lookup must precede acquire, whose argument would be evaluated even if emplace then
    // found the key taken. It also passes over failed and still releasing entries.
    for (const QString &target : targets)
        if (m_entries.find(target) == m_entries.end())
            m_entries.emplace(target, acquire(target));
    // A retry that returns false leaves the flag set for the next sync.
    if (m_selectionPending && m_host.retryMonitorSelection && m_host.retryMonitorSelection())
        m_selectionPending = false;
}

bool MonitorMuteTakeover::reconcile(Entry &entry, bool wanted)
{
    RouteGuardianClient &guardian = *entry.guardian;
    // The request is sent once and the flag is never cleared: mute, unmute, then mute again during
    // the release still finishes that release first.
    if (!wanted && !entry.releaseRequested) {
        entry.releaseRequested = true;
        guardian.requestRelease();
    }
    if (entry.releaseRequested) {
        if (!guardian.completeRelease())
            return true;
        // Read now, because the guardian is destroyed when the caller erases the entry.
        const QString error = guardian.status().value(QStringLiteral("error")).toString();
        if (!error.isEmpty() && m_host.setLastError)
            m_host.setLastError(QString::fromUtf8(kRestoreIncomplete) + error);
        return false;
    }
    // Placed after the release branch so that a failed entry can still be released once it is
    // unwanted.
    if (entry.failed)
        return true;
    if (guardian.isAcquiring()) {
        QString error;
        if (guardian.exchange(error) == GuardianExchange::Failed) {
            entry.failed = true;
            entry.error = error;
        }
    } else if (!guardian.isHealthy()) {
        // The lease was admitted earlier but no longer holds; marking it failed keeps later syncs
        // from muting the endpoint again.
        entry.failed = true;
        entry.error = QString::fromUtf8(kChangedFromOutside);
    }
    return true;
}

MonitorMuteTakeover::Entry MonitorMuteTakeover::acquire(const QString &nativeId)
{
    Entry entry;
    entry.guardian = m_host.guardians->createClient(monitorMuteJournalDirectory(m_host.dataLocation, nativeId));
    SystemRouteLeaseRequest request;
    request.ingress = nativeId;
    request.directory = entry.guardian->journalPath();
    request.changeDefaults = false;
    request.muteOutput = true;
    QString error;
    // A refused request still yields an entry, which stops the next sync from asking again.
    if (!entry.guardian->acquire(request, error)) {
        entry.failed = true;
        entry.error = error;
    }
    return entry;
}

QJsonObject MonitorMuteTakeover::status(bool requested) const
{
    bool pending = false;
    QString error;
    for (const auto &[nativeId, entry] : m_entries) {
        pending = pending || entry.releaseRequested || entry.guardian->isAcquiring();
        if (entry.failed && !entry.releaseRequested)
            error = entry.error;
    }
    return QJsonObject{{QStringLiteral("requested"), requested},
                       {QStringLiteral("pending"), pending},
                       {QStringLiteral("error"), error}};
}

bool MonitorMuteTakeover::holds(const QString &nativeId) const
{
    return m_entries.find(nativeId) != m_entries.end();
}

bool MonitorMuteTakeover::holdsHealthy(const QString &nativeId) const
{
    const auto it = m_entries.find(nativeId);
    // A failed entry makes holds true but this false.
    return it != m_entries.end() && !it->second.releaseRequested && !it->second.failed
        && it->second.guardian->isHealthy();
}

} // namespace zolv::engine
