/*
 * Asks RealtimeKit over D-Bus to make the calling thread real-time. A request reads the service's
 * two ceilings, clamps the priority, lowers the process's run-time limit and only then makes the
 * grant call, with one deadline running through all bus calls. Failures of the bus pass through
 * refuse, which remembers those that mean nobody is there; from then on requests end at the
 * absence flag without touching the bus.
 */
#include "platform/host/realtime/realtime_kit_broker.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace zolv::platform::host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString kPath = QStringLiteral("/org/freedesktop/RealtimeKit1");
const QString kInterface = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Errors that say nobody serves the name (or nobody answered in time), as opposed to a service that
// answered and refused this thread.
bool meansAbsent(QDBusError::ErrorType type)
{
    // Errors outside this list, such as a denied authorisation, concern one request only, and the
    // next thread may ask again.
    switch (type) {
    case QDBusError::ServiceUnknown:
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
    case QDBusError::Disconnected:
    case QDBusError::NoServer:
    case QDBusError::NoNetwork:
    case QDBusError::BadAddress:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
    case QDBusError::UnknownProperty:
        return true;
    default:
        return false;
    }
}

QString describe(const QDBusError &error)
{
    return QStringLiteral("RealtimeKit: %1 (%2)").arg(error.name(), error.message());
}

int remainingMs(const QDeadlineTimer &deadline)
{
    // A spent deadline still gives 1 ms, so the timeout is never zero or negative; a negative one
    // would select D-Bus's much longer default. If the reads took 120 of the 500 ms, the grant
    // call may wait 380.
    return int(std::max<qint64>(1, deadline.remainingTime()));
}

// One property of the service; an invalid variant with `error` set when the read failed.
QVariant readProperty(const QDBusConnection &bus, const QString &name, const QDeadlineTimer &deadline, QDBusError &error)
{
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
    get << kInterface << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, remainingMs(deadline));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        error = QDBusError(reply);
        return {};
    }
    // Get returns its value wrapped in a D-Bus variant, so the wrapper is taken off before the
    // number can be read.
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// The service grants only processes whose real-time run time without a blocking call is limited to
// at most its figure; a lower limit already set stays.
bool limitRealtimeRunTime(qint64 maxMicroseconds, QString &reason)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        reason = QStringLiteral("RealtimeKit: RLIMIT_RTTIME unreadable (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const auto cap = rlim_t(maxMicroseconds);
    if (limit.rlim_cur <= cap && limit.rlim_max <= cap)
        return true;
    // Each limit is only ever lowered. With a cap of 200000, an unlimited soft limit becomes
    // 200000 and one of 100000 stays. The limit covers the whole process, and an unprivileged
    // process cannot raise its hard limit again, so this outlasts a grant that fails afterwards.
    limit.rlim_cur = std::min(limit.rlim_cur, cap);
    limit.rlim_max = std::min(limit.rlim_max, cap);
    if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) {
        reason = QStringLiteral("RealtimeKit: RLIMIT_RTTIME not set to %1 us (%2)")
                     .arg(maxMicroseconds)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace

RealtimeKitBroker::RealtimeKitBroker() = default;

// The object's address makes the connection name unique among living brokers, so two of them never
// share or close each other's private connection.
RealtimeKitBroker::RealtimeKitBroker(const QString &busAddress)
    : m_address(busAddress)
    , m_connectionName(QStringLiteral("zolv-realtime-kit-%1").arg(quintptr(this), 0, 16))
{
}

RealtimeKitBroker::~RealtimeKitBroker()
{
    // Only the private connection belongs to this object; the system bus connection is shared by
    // the process and stays open.
    if (!m_address.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
}

QDBusConnection RealtimeKitBroker::connection() const
{
    // Connecting again under a name already in use returns the existing connection, so repeated
    // requests do not open new ones.
    return m_address.isEmpty() ? QDBusConnection::systemBus() : QDBusConnection::connectToBus(m_address, m_connectionName);
}

bool RealtimeKitBroker::refuse(const QDBusError &error, QString &reason, bool absent)
{
    reason = describe(error);
    if (absent || meansAbsent(error.type())) {
        // The text is stored before the flag is raised. A thread that sees the flag and then takes
        // the lock therefore finds the reason filled in.
        QMutexLocker locker(&m_absenceLock);
        m_absence = reason;
        m_absent.store(true);
    }
    return false;
}

bool RealtimeKitBroker::makeCallingThreadRealtime(int priority, QString &reason)
{
    if (m_absent.load()) {
        QMutexLocker locker(&m_absenceLock);
        reason = m_absence;
        return false;
    }
    const QDeadlineTimer deadline(kReplyBudgetMs);
    const QDBusConnection bus = connection();
    if (!bus.isConnected()) {
        const QDBusError error = bus.lastError();
        // Without a bus every error counts as absence, whatever its type, and a missing error is
        // replaced so that the reason is never blank.
        return refuse(error.isValid() ? error : QDBusError(QDBusError::Disconnected, QStringLiteral("no bus")), reason, true);
    }

    QDBusError error;
    const QVariant maxPriority = readProperty(bus, QStringLiteral("MaxRealtimePriority"), deadline, error);
    if (!maxPriority.isValid())
        return refuse(error, reason);
    const QVariant maxRunTime = readProperty(bus, QStringLiteral("RTTimeUSecMax"), deadline, error);
    if (!maxRunTime.isValid())
        return refuse(error, reason);

    // Asking for 20 where the service allows 15 requests 15. A value that does not convert to a
    // number becomes 0 and is refused below, without marking the service absent.
    const int granted = std::min(priority, maxPriority.toInt());
    if (granted < 1) {
        reason = QStringLiteral("RealtimeKit: no real-time priority offered (maximum %1)").arg(maxPriority.toInt());
        return false;
    }
    const qint64 runTime = maxRunTime.toLongLong();
    if (runTime <= 0) {
        reason = QStringLiteral("RealtimeKit: no real-time run time offered (maximum %1 us)").arg(runTime);
        return false;
    }
    // This must come before the grant call, because the service checks the limit when it is asked.
    if (!limitRealtimeRunTime(runTime, reason))
        return false;

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("MakeThreadRealtime"));
    // The casts fix the D-Bus argument types, an unsigned 64-bit thread id and an unsigned 32-bit
    // priority; other widths would not match the method's signature.
    call << qulonglong(::gettid()) << uint(granted);
    const QDBusMessage reply = bus.call(call, QDBus::Block, remainingMs(deadline));
    if (reply.type() != QDBusMessage::ReplyMessage)
        return refuse(QDBusError(reply), reason);
    return true;
}

} // namespace zolv::platform::host
