#include "apps/engine/system_route/monitor_default_lease.h"

#include "platform/route_guardian/journal/route_journal.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace zolv::engine {

MonitorDefaultLease::MonitorDefaultLease(Host host)
    : m_host(std::move(host))
{
}

MonitorDefaultLease::~MonitorDefaultLease()
{
    release();
}

QString MonitorDefaultLease::journalDirectory() const
{
    return QDir::cleanPath(m_host.dataLocation) + QLatin1String(platform::route_guardian::kMonitorDefaultJournalFolder);
}

bool MonitorDefaultLease::recoverLeftover(QString &error)
{
    error.clear();
    if (!QFile::exists(platform::route_guardian::routeJournalPath(journalDirectory())))
        return true;
    return m_host.guardians->recoverSystemRouteAtStart(journalDirectory(), error);
}

bool MonitorDefaultLease::hold(const QString &nativeId, QString &error)
{
    error.clear();
    // Held, in flight, or given up to the user's own choice: nothing to move.
    if (m_guardian && m_nativeId == nativeId && !m_failed)
        return true;
    release();
    if (!m_host.guardians) {
        error = QString::fromUtf8(kSwitchFailed);
        return false;
    }
    m_guardian = m_host.guardians->createClient(journalDirectory());
    m_nativeId = nativeId;
    if (!m_movedTo.contains(nativeId))
        m_movedTo.append(nativeId);
    SystemRouteLeaseRequest request;
    request.ingress = nativeId;
    request.directory = m_guardian->journalPath();
    request.changeDefaults = true;
    QString refusal;
    if (!m_guardian->acquire(request, refusal)) {
        m_failed = true;
        m_error = refusal;
        qInfo().noquote() << "Monitor default lease refused:" << refusal;
        error = QString::fromUtf8(kSwitchFailed);
        return false;
    }
    // The move is made by the time the caller goes on, as a direct switch would have made it; a
    // guardian slower than that is driven further by the poll.
    if (m_guardian->awaitAdmission(kAdmissionWaitMs, refusal) == GuardianExchange::Failed) {
        m_failed = true;
        m_error = refusal;
        qInfo().noquote() << "Monitor default lease failed:" << refusal;
        error = QString::fromUtf8(kSwitchFailed);
        return false;
    }
    return true;
}

void MonitorDefaultLease::poll()
{
    if (!m_guardian || m_failed || !m_guardian->isAcquiring())
        return;
    QString error;
    if (m_guardian->exchange(error) == GuardianExchange::Failed) {
        // The guardian put back whatever it had moved before it answered.
        m_failed = true;
        m_error = error;
        qInfo().noquote() << "Monitor default lease failed:" << error;
    }
}

void MonitorDefaultLease::release()
{
    if (!m_guardian)
        return;
    m_guardian->releaseBlocking();
    const QString error = m_guardian->status().value(QStringLiteral("error")).toString();
    if (!error.isEmpty() && !m_failed) {
        m_error = error;
        qWarning().noquote() << "Monitor default restore:" << error;
    }
    m_guardian.reset();
    m_nativeId.clear();
    m_failed = false;
}

bool MonitorDefaultLease::holds() const
{
    return m_guardian && !m_failed && (m_guardian->isAcquiring() || m_guardian->isHealthy());
}

} // namespace zolv::engine
