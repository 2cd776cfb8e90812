/*
 * Turns logind's sleep signal into handler calls and holds a delay inhibitor between them.
 * registerHandler connects the signal and asks for the inhibitor. prepareForSleep runs the handler
 * and then closes the inhibitor, or leaves that to releaseSuspend or the timer when the handler
 * deferred. m_deferred says that a release is still owed, and everything that ends a deferral
 * clears it.
 */
#include "platform/host/power/logind_power_notifications.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace zolv::platform::host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

// The code a refused registration reports: the bus's error type, never 0.
quint32 errorCodeOf(const QDBusError &error)
{
    return quint32(error.type() == QDBusError::NoError ? QDBusError::Other : error.type());
}

} // namespace

LogindPowerNotifications::LogindPowerNotifications(QDBusConnection bus)
    : m_bus(std::move(bus))
{
    // logind waits 5 s for delay inhibitors unless configured otherwise.
    m_deferLimit.setInterval(4000);
    m_deferLimit.setSingleShot(true);
    // The timer takes the same way out as the handler's own release; whichever comes second finds
    // m_deferred false and does nothing.
    connect(&m_deferLimit, &QTimer::timeout, this, [this] { releaseSuspend(); });
}

LogindPowerNotifications::~LogindPowerNotifications()
{
    // m_handler is stored only after the signal was connected, so it tells whether there is a
    // connection to undo.
    if (m_handler)
        m_bus.disconnect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
}

bool LogindPowerNotifications::registerHandler(Handler handler, quint32 &errorCode)
{
    if (!m_bus.isConnected()) {
        errorCode = errorCodeOf(m_bus.lastError());
        return false;
    }
    if (!m_bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)))) {
        errorCode = errorCodeOf(m_bus.lastError());
        return false;
    }
    m_handler = std::move(handler);
    takeInhibitor();
    return true;
}

void LogindPowerNotifications::takeInhibitor()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Zolv") << QStringLiteral("Stopping audio before sleep")
         << QStringLiteral("delay");
    // Asked without blocking the event loop; a suspend announced before the answer is still handled.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // The watcher is a child of this object and the object is also the connection's context, so a
    // late answer cannot run the lambda after destruction.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isValid())
            m_inhibitor = reply.value();
        finished->deleteLater();
    });
}

void LogindPowerNotifications::prepareForSleep(bool start)
{
    if (!m_handler)
        return;
    if (!start) {
        // The wake ends an open deferral before a new inhibitor is asked for. A release that
        // arrives late from the old suspend then returns early and cannot close the new one.
        m_deferred = false;
        m_deferLimit.stop();
        m_inhibitor = QDBusUnixFileDescriptor();
        takeInhibitor();
        m_handler(false);
        return;
    }
    // Marks the stretch in which deferSuspend counts; a call outside it is ignored.
    m_inSuspendHandler = true;
    m_deferred = false;
    m_handler(true);
    m_inSuspendHandler = false;
    // A handler that defers and releases before it returns leaves m_deferred false here, so the
    // inhibitor is closed at once without the timer.
    if (m_deferred) {
        m_deferLimit.start();
        return;
    }
    // Audio has stopped: closing our copy of the descriptor lets the system sleep.
    m_inhibitor = QDBusUnixFileDescriptor();
}

void LogindPowerNotifications::deferSuspend()
{
    if (m_inSuspendHandler)
        m_deferred = true;
}

void LogindPowerNotifications::releaseSuspend()
{
    if (!m_deferred)
        return;
    m_deferred = false;
    m_deferLimit.stop();
    m_inhibitor = QDBusUnixFileDescriptor();
}

} // namespace zolv::platform::host
